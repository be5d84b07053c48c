#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The README's quick try of tarvonctl, line by line as a reader types it, in a
# folder of its own, against the built tarvonctl: every line must succeed.
# (A reader waits for a converter started with & before the next line; so
# does this, for its socket.)
#   readme_quick_try.sh SOURCE TARVONCTL
set -euo pipefail
source "$1/scripts/lib/readme.sh"
tool=$(realpath "$2")
block=$(readme_block "$1/README.md" '^tarvonctl simulate --socket ') ||
  { echo "readme_quick_try: README.md has no quick try (tarvonctl simulate --socket ...)" >&2; exit 1; }
work=$(mktemp -d)
mkdir "$work/bin"
ln -s "$tool" "$work/bin/tarvonctl"
script="trap 'kill \$(jobs -p) 2>/dev/null' EXIT"$'\n'
while IFS= read -r line; do
  script+="echo \"\$ \"$(printf '%q' "$line")"$'\n'"$line"$'\n'
  if [[ $line =~ simulate\ --socket\ (\"[^\"]+\"|[^ ]+).*\&$ ]]; then
    script+="for _ in \$(seq 200); do [ -S ${BASH_REMATCH[1]} ] && break; sleep 0.05; done"$'\n'
  fi
done <<<"$block"
rc=0
(cd "$work" && PATH="$work/bin:$PATH" timeout 120 bash -e -c "$script") || rc=$?
rm -rf "$work"
if [ "$rc" -ne 0 ]; then
  echo "readme_quick_try: a line of the README's quick try failed (exit $rc)" >&2
  exit 1
fi
echo "readme_quick_try: every line of the README's quick try succeeded"
