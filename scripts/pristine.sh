#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The README's run command, its package lines and its install line, each on a
# clone in a pristine Debian 12 root of its own (../shared/fresh/fresh.sh), so
# that what one installs cannot hide what another lacks:
#   run      ./scripts/run.sh exits 0 and leaves a PNG screenshot;
#   package  the package lines exactly as written make the .deb;
#   install  the install line installs that .deb in a third root, where
#            tarvonctl --version answers and tarvonctl list finds a converter
#            served by tarvonctl simulate.
# Runs as root (fresh.sh does); commits only, as fresh.sh clones them.
#   scripts/pristine.sh [STEP...]   the steps named (all three by default)
#   FRESH   fresh.sh (../shared/fresh/fresh.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/readme.sh
fresh=${FRESH:-$(cd .. && pwd)/shared/fresh/fresh.sh}
[ -x "$fresh" ] || { echo "pristine: no $fresh, which makes the roots" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "pristine: fresh.sh makes its roots as root: sudo scripts/pristine.sh" >&2; exit 1; }
steps=("${@:-run package install}")
read -r -a steps <<<"${steps[*]}"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

block() {  # the README's code block holding a line that matches $1, or a failure naming $2
  readme_block README.md "$1" || { echo "pristine: README.md has no $2" >&2; exit 1; }
}
run_line=$(block '^\./scripts/run\.sh$' "run command (./scripts/run.sh)")
package_lines=$(block '^sudo apt install [^.]' "package lines (sudo apt install ...)")
install_line=$(block '^sudo apt install \./.*\.deb$' "install line (sudo apt install ./....deb)")
deb=$(sed -n 's|^sudo apt install \./||p' <<<"$install_line")

names=() seconds=() results=()
step() {  # name, then the command
  local name=$1 start=$SECONDS rc=0
  shift
  echo "== pristine: $name"
  "$@" || rc=$?
  names+=("$name") seconds+=($((SECONDS - start)))
  if [ "$rc" -eq 0 ]; then results+=(ok); else results+=("FAILED (exit $rc)"); fi
  return "$rc"
}
summary() {
  local i
  for i in "${!names[@]}"; do
    printf '  %-10s %5d s  %s\n' "${names[i]}" "${seconds[i]}" "${results[i]}"
  done
}
trap 'summary; rm -rf "$out"' EXIT

# As the user fresh.sh makes, who has sudo; `yes` answers apt's questions, as a
# reader would. A line that fails ends the step.
run_step() {
  "$fresh" --out build/run/screenshot.png "$out/screenshot.png" . -- bash -ec "$run_line"
  [ -s "$out/screenshot.png" ] || { echo "pristine: run: no screenshot" >&2; return 1; }
  [ "$(head -c 8 "$out/screenshot.png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] ||
    { echo "pristine: run: the screenshot is not a PNG" >&2; return 1; }
  echo "pristine: run: screenshot of $(stat -c %s "$out/screenshot.png") bytes"
}
package_step() {
  yes | "$fresh" --stdin --out build/release/packages "$out/packages" . -- bash -ec "$package_lines"
  [ -s "$out/packages/$deb" ] || { echo "pristine: package: no build/release/packages/$deb" >&2; return 1; }
}
install_step() {
  [ -s "$out/packages/$deb" ] || { echo "pristine: install: no $deb: the package step makes it" >&2; return 1; }
  # The .deb in the folder the line is typed in (../packages beside the clone).
  yes | "$fresh" --stdin --copy "$out/packages" . -- bash -ec "cd ../packages && $install_line"'
    tarvonctl --version
    dir=$(mktemp -d)
    tarvonctl simulate --socket "$dir/n3a.sock" --serial PRISTINE1 &
    sim=$!
    for i in $(seq 50); do [ -S "$dir/n3a.sock" ] && break; sleep 0.1; done
    TARVO_VIRTUAL_DEVICES="$dir/n3a.sock" tarvonctl list | tee "$dir/list"
    grep -q "serial PRISTINE1" "$dir/list"
    kill "$sim"'
}
failed=0
for s in "${steps[@]}"; do
  case $s in
    run | package | install) step "$s" "${s}_step" || failed=1 ;;
    *) echo "pristine: no step $s (run, package, install)" >&2; exit 2 ;;
  esac
done
exit "$failed"
