#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The README's commands, each on a clone in a pristine Debian 12 root of its
# own (../shared/fresh/fresh.sh), so that what one installs cannot hide what
# another lacks, and nothing this machine has installed hides anything:
#   run      ./scripts/run.sh exits 0 and leaves a PNG screenshot;
#   package  the package lines exactly as written make the .deb;
#   install  the install lines install that .deb (in the folder that holds
#            it), then tarvonctl --version answers and tarvonctl list finds a
#            converter served by tarvonctl simulate;
#   test     sudo ./scripts/test.sh, with ../shared beside the clone and
#            /dev/kvm given to the root when this machine has it.
# Each runs as the root's first user, who has sudo; `yes` answers the questions
# of the README's apt lines, as a reader would (the other commands get no
# input); a line that fails ends its step. Runs as root
# (fresh.sh does), on what is committed (fresh.sh clones it).
#   scripts/pristine.sh [STEP...]   the steps named (run package install by default)
#   FRESH   fresh.sh (../shared/fresh/fresh.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/readme.sh
fresh=${FRESH:-$(cd .. && pwd)/shared/fresh/fresh.sh}
[ -x "$fresh" ] || { echo "pristine: no $fresh, which makes the roots" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "pristine: fresh.sh makes its roots as root: sudo scripts/pristine.sh" >&2; exit 1; }
steps=("$@")
[ $# -gt 0 ] || steps=(run package install)
for s in "${steps[@]}"; do
  case $s in run | package | install | test) ;; *) echo "pristine: no step $s (run, package, install, test)" >&2; exit 2 ;; esac
done

block() {  # the README's code block holding a line that matches $1, or a failure naming $2
  readme_block README.md "$1" || { echo "pristine: README.md has no $2" >&2; exit 1; }
}
run_lines=$(block '^\./scripts/run\.sh$' "run command (./scripts/run.sh)")
package_lines=$(block '^sudo apt install [^.]' "package lines (sudo apt install PACKAGES)")
install_lines=$(block '^sudo apt install \./.*\.deb$' "install line (sudo apt install ./PACKAGE.deb)")
test_lines=$(block '^sudo \./scripts/test\.sh$' "test command (sudo ./scripts/test.sh)")
deb=$(sed -n 's|^sudo apt install \./||p' <<<"$install_lines")

out=$(mktemp -d)
names=() seconds=() results=()
summary() {
  local i
  for i in "${!names[@]}"; do
    printf '  %-8s %6.1f min  %s\n' "${names[i]}" "$(awk -v s="${seconds[i]}" 'BEGIN { print s / 60 }')" "${results[i]}"
  done
  rm -rf "$out"
}
trap summary EXIT

# This machine's own trust anchors (a network that inspects TLS, as this one
# may, puts its CA in /usr/local/share/ca-certificates), trusted in each root
# as every machine of the network has them; nothing else of this machine goes in.
mkdir "$out/local-ca"
cp /usr/local/share/ca-certificates/*.crt "$out/local-ca/" 2>/dev/null || true
trust='if [ -n "$(ls ../local-ca)" ]; then
  sudo cp ../local-ca/*.crt /usr/local/share/ca-certificates/ && sudo update-ca-certificates >/dev/null 2>&1
fi'
in_root() {  # fresh.sh's OPTIONS..., --, then the lines to run in the clone
  local options=()
  while [ "$1" != -- ]; do options+=("$1"); shift; done
  "$fresh" --copy "$out/local-ca" "${options[@]}" . -- bash -ec "$trust
$2"
}
answering() {  # in_root, with apt's questions answered yes
  # yes ends by SIGPIPE once the root is gone, which is no failure.
  { yes || true; } | in_root --stdin "$@"
}

run_step() {
  in_root --out build/run/screenshot.png "$out/screenshot.png" -- "$run_lines"
  [ -s "$out/screenshot.png" ] || { echo "pristine: run: no screenshot" >&2; return 1; }
  [ "$(head -c 8 "$out/screenshot.png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] ||
    { echo "pristine: run: the screenshot is not a PNG" >&2; return 1; }
  echo "pristine: run: a screenshot of $(stat -c %s "$out/screenshot.png") bytes"
}
package_step() {
  answering --out build/release/packages "$out/packages" -- "$package_lines"
  [ -s "$out/packages/$deb" ] || { echo "pristine: package: no build/release/packages/$deb" >&2; return 1; }
}
install_step() {
  [ -s "$out/packages/$deb" ] || { echo "pristine: install: no $deb: the package step makes it" >&2; return 1; }
  answering --copy "$out/packages" -- "cd ../packages
$install_lines"'
tarvonctl --version
dir=$(mktemp -d)
tarvonctl simulate --socket "$dir/n3a.sock" --serial PRISTINE1 &
sim=$!
for i in $(seq 50); do [ -S "$dir/n3a.sock" ] && break; sleep 0.1; done
TARVO_VIRTUAL_DEVICES="$dir/n3a.sock" tarvonctl list | tee "$dir/list"
kill "$sim"
grep -q "serial PRISTINE1" "$dir/list"'
}
test_step() {
  local kvm=()
  [ -c /dev/kvm ] && kvm=(--kvm)
  in_root "${kvm[@]}" --copy ../shared -- "$test_lines"
}

failed=0
for s in "${steps[@]}"; do
  echo "== pristine: $s"
  start=$SECONDS rc=0
  "${s}_step" || rc=$?
  names+=("$s") seconds+=($((SECONDS - start)))
  if [ "$rc" -eq 0 ]; then results+=(ok); else results+=("FAILED (exit $rc)"); failed=1; fi
done
exit "$failed"
