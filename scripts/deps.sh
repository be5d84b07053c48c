#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs the Debian 12 packages of the sets named (scripts/packages) that are
# not installed yet.
#   bash scripts/deps.sh SET...      install them
#   bash scripts/deps.sh --list SET...  only print them, one a line
set -euo pipefail
list=$(dirname "$0")/packages
print=0
if [ "${1:-}" = --list ]; then
  print=1
  shift
fi
[ $# -gt 0 ] || { echo "deps.sh: name a set of $list" >&2; exit 2; }
packages=()
for set in "$@"; do
  of=$(awk -v set="$set" '
    /^#/ || /^$/ { next }
    /^[^ ]/ { on = ($1 == set ":"); if (on) found = 1; for (i = 2; i <= NF; i++) if (on) print $i; next }
    on { for (i = 1; i <= NF; i++) print $i }
    END { exit !found }' "$list") || { echo "deps.sh: no set \"$set\" in $list" >&2; exit 2; }
  mapfile -t -O "${#packages[@]}" packages <<<"$of"
done
mapfile -t packages < <(printf '%s\n' "${packages[@]}" | awk '!seen[$0]++')
if [ "$print" = 1 ]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

missing=()
for pkg in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "Installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "deps.sh: installing ${missing[*]} needs root, and sudo is not installed" >&2; exit 1; }
  SUDO="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
# A freshly booted machine runs its daily apt jobs: wait for them (bounded)
# rather than fail. The timeout covers dpkg's lock; the lists' lock of
# apt-get update is retried here.
wait_lock=(-o DPkg::Lock::Timeout=600)
for attempt in $(seq 1 20); do
  if out=$($SUDO apt-get "${wait_lock[@]}" update -qq 2>&1); then
    break
  fi
  if [ "$attempt" -eq 20 ] || ! grep -q "Could not get lock" <<<"$out"; then
    echo "$out" >&2
    exit 1
  fi
  echo "apt is busy (another apt-get is running); waiting" >&2
  sleep 30
done
$SUDO apt-get "${wait_lock[@]}" install -y -qq --no-install-recommends "${missing[@]}"
