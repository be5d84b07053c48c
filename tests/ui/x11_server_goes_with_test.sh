#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# When the X11 test's process dies (killed here while it runs its cases over and
# over), the X server it started goes too, and nothing is left writing to the
# pipe that its runner reads: the runner sees the end at once instead of
# waiting out its time-out.
#   usage: x11_server_goes_with_test.sh UI_X11_TEST
set -uo pipefail
exe=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkfifo "$work/out"

"$exe" --gtest_repeat=-1 >"$work/out" 2>&1 &
test_pid=$!
exec 3<"$work/out"

server=
for _ in $(seq 300); do
  server=$(pgrep -P "$test_pid" -x Xvfb | head -n 1)
  [ -n "$server" ] && break
  sleep 0.1
done
[ -n "$server" ] || { echo "FAILED: the test started no Xvfb"; kill -KILL "$test_pid"; exit 1; }
# Some cases under way, then a crash as the kernel would deliver one.
timeout 60 grep -m 1 -q '^\[ RUN' <&3 || { echo "FAILED: no case ran"; kill -KILL "$test_pid"; exit 1; }
kill -KILL "$test_pid"
wait "$test_pid" 2>/dev/null

running() {  # a zombie has ended: only its parent has not reaped it yet
  local state
  state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != Z ]
}

failed=0
timeout 10 cat <&3 >/dev/null || { echo "FAILED: the pipe was still open 10 s after the test process died"; failed=1; }
for _ in $(seq 100); do running "$server" || break; sleep 0.1; done
if running "$server"; then
  echo "FAILED: Xvfb ($server) outlived the test process"
  kill "$server"
  failed=1
fi
[ "$failed" -eq 0 ] && echo "ok: the pipe closed and Xvfb ended with the test process"
exit "$failed"
