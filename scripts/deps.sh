#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs the Debian 12 packages named as arguments that are not installed yet.
set -euo pipefail
missing=()
for pkg in "$@"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "Installing: ${missing[*]}"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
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
