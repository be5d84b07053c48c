#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# tarvonctl get and set under valgrind against a `tarvonctl simulate` process:
# no memory errors and nothing definitely lost. Exits 77 (skipped) without valgrind.
# usage: valgrind_cli.sh TARVONCTL
set -euo pipefail
tool=$1
if ! command -v valgrind >/dev/null; then
  echo "valgrind is not installed: skipped"
  exit 77
fi

dir=$(mktemp -d)
sim_pid=
cleanup() {
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$dir"
}
trap cleanup EXIT

"$tool" simulate --socket "$dir/vc.sock" >"$dir/simulate.out" 2>&1 &
sim_pid=$!
# The socket file appears before it listens; "Serving" is said once it does.
serving() { [ -S "$dir/vc.sock" ] && grep -q "^Serving" "$dir/simulate.out"; }
for _ in $(seq 1 500); do
  serving && break
  sleep 0.02
done
serving || { echo "simulate did not serve its socket"; cat "$dir/simulate.out"; exit 1; }
export TARVO_VIRTUAL_DEVICES="$dir/vc.sock"

status=0
run() {
  local name=$1; shift
  echo "== valgrind tarvonctl $*"
  if ! valgrind --leak-check=full --errors-for-leak-kinds=definite --error-exitcode=99 \
      --log-file="$dir/$name.valgrind" "$tool" "$@" >"$dir/$name.out" 2>&1; then
    echo "FAILED: tarvonctl $*"
    cat "$dir/$name.out" "$dir/$name.valgrind"
    status=1
    return
  fi
  grep -E "ERROR SUMMARY|definitely lost|All heap blocks" "$dir/$name.valgrind" || true
}
run get get
run set set video-input-source=dvi-d
run get-after get --json
# HDMI -> DVI-D in the default word 0x050499A9
grep -q '"word": "0x050599A9"' "$dir/get-after.out" || { echo "the set did not reach the converter"; cat "$dir/get-after.out"; status=1; }
exit $status
