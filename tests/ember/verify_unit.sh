#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Checks the provider's unit with systemd-analyze verify, and that it keeps its
# sandbox: no capabilities, hidraw only, the default listen address untouched.
# Usage: verify_unit.sh UNIT TARVO_EMBER. Skips (exit 77) where systemd-analyze is absent.
set -euo pipefail
unit=$1 tool=$(realpath "$2")
for line in 'CapabilityBoundingSet=' 'NoNewPrivileges=yes' 'ProtectSystem=strict' 'DevicePolicy=closed' \
            'DeviceAllow=char-hidraw rw' 'PrivateTmp=yes' 'ProtectHome=yes'; do
  grep -qxF "$line" "$unit" || { echo "$unit lacks $line"; exit 1; }
done
# Options come from the environment file only: the unit itself never widens the address.
grep -q '^ExecStart=[^ ]*/tarvo-ember \$TARVO_EMBER_OPTIONS$' "$unit" || { echo "unexpected ExecStart in $unit"; exit 1; }
if ! command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze not found: skipped"
  exit 77
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
# The built provider stands in for the installed one, copied to a path without
# spaces (which would split ExecStart's first word).
installed=$(sed -n 's/^ExecStart=\([^ ]*\) .*/\1/p' "$unit")
cp "$tool" "$dir/tarvo-ember"
sed "s|^ExecStart=$installed |ExecStart=$dir/tarvo-ember |" "$unit" > "$dir/tarvo-ember.service"
out=$(cd "$dir" && SYSTEMD_LOG_LEVEL=notice systemd-analyze verify --man=no "$dir/tarvo-ember.service" 2>&1) || {
  echo "$out"; exit 1; }
if grep -q "tarvo-ember" <<<"$out"; then
  echo "$out"; exit 1
fi
echo "ok"
