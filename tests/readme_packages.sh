#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The README's package lines install what scripts/packages says the package
# build needs (build + man + deb), no more and no fewer, after an apt update (a
# new root has no package lists); every set a script installs is in that file,
# and nothing but scripts/deps.sh runs apt, so that the list has one home.
#   readme_packages.sh SOURCE
set -euo pipefail
cd "$1"
source scripts/lib/readme.sh
failed=0
fail() { echo "readme_packages: $*" >&2; failed=1; }

if ! block=$(readme_block README.md '^sudo apt install [^.]'); then
  echo "readme_packages: README.md has no \"sudo apt install\" line of packages" >&2
  exit 1
fi
joined=$(sed -e ':a' -e '/\\$/N; s/\\\n//; ta' <<<"$block")
readme=$(grep -m1 '^sudo apt install ' <<<"$joined" | sed 's/^sudo apt install //' | tr -s ' \t' '\n' |
  grep -v -e '^-' -e '^$' | sort -u)
wanted=$(bash scripts/deps.sh --list build man deb | sort -u)
missing=$(comm -13 <(echo "$readme") <(echo "$wanted") | tr '\n' ' ')
extra=$(comm -23 <(echo "$readme") <(echo "$wanted") | tr '\n' ' ')
[ -z "$missing" ] || fail "README.md's package lines lack ${missing% } (scripts/packages: build, man, deb)"
[ -z "$extra" ] || fail "README.md's package lines name ${extra% }, which scripts/packages' build, man and deb do not"
sed '/^sudo apt install /q' <<<"$joined" | grep -qx 'sudo apt update' ||
  fail "README.md's package lines do not run \"sudo apt update\" before apt install"

# Each deps.sh call's sets (kernel.sh's are in its sets array).
while IFS= read -r call; do
  read -r -a sets <<<"${call#*deps.sh }"
  bash scripts/deps.sh --list "${sets[@]}" >/dev/null 2>&1 || fail "\"$call\" names a set scripts/packages lacks"
done < <(grep -rhoE 'scripts/deps\.sh( [a-z0-9][a-z0-9-]*)+' scripts .ci)
while IFS= read -r set; do
  bash scripts/deps.sh --list "$set" >/dev/null 2>&1 || fail "scripts/kernel.sh installs the set $set, which scripts/packages lacks"
done < <(grep -oE 'sets\+?=\([a-z0-9 -]+\)' scripts/kernel.sh | sed 's/.*(\(.*\))/\1/' | tr ' ' '\n')

while IFS= read -r script; do
  fail "$script runs apt itself; it should name a set of scripts/packages to scripts/deps.sh"
done < <(grep -rlE '^[[:space:]]*((sudo|"?\$\{?SUDO\}?"?) +)?(apt|apt-get|aptitude) .*install' scripts .ci |
  grep -vx scripts/deps.sh)

[ "$failed" -eq 0 ] && echo "readme_packages: the README's package lines and scripts/packages agree"
exit "$failed"
