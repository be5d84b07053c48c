#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Checks the provider's unit with systemd-analyze verify, and that it keeps its
# sandbox: its own user and no capabilities, hidraw only, a system-call filter,
# memory and task limits, the default listen address untouched; that the udev
# rule gives the unit's group the converter's nodes and nothing else, and that
# the sysusers.d file makes that user and group.
# Usage: verify_unit.sh UNIT RULE SYSUSERS TARVO_EMBER. Skips (exit 77) where systemd-analyze is absent.
set -euo pipefail
unit=$1 rule=$2 sysusers=$(realpath "$3") tool=$(realpath "$4")
for line in 'User=tarvo-ember' 'Group=tarvo-ember' 'CapabilityBoundingSet=' 'NoNewPrivileges=yes' \
            'ProtectSystem=strict' 'DevicePolicy=closed' 'DeviceAllow=char-hidraw rw' 'PrivateTmp=yes' \
            'ProtectHome=yes' 'PrivateIPC=yes' 'TemporaryFileSystem=/dev/shm' 'SystemCallFilter=@system-service' \
            'SystemCallErrorNumber=EPERM'; do
  grep -qxF "$line" "$unit" || { echo "$unit lacks $line"; exit 1; }
done
for limit in MemoryMax TasksMax; do
  grep -qE "^$limit=[0-9]+[KMG]?$" "$unit" || { echo "$unit has no $limit="; exit 1; }
done
# Options come from the environment file only: the unit itself never widens the address.
grep -q '^ExecStart=[^ ]*/tarvo-ember \$TARVO_EMBER_OPTIONS$' "$unit" || { echo "unexpected ExecStart in $unit"; exit 1; }
# The group the service runs in is the one the rule gives the converter's nodes, rw for it alone.
grep -qE '^KERNEL=="hidraw\*", SUBSYSTEM=="hidraw", ATTRS\{idVendor\}=="[0-9a-f]{4}", ATTRS\{idProduct\}=="a017", GROUP="tarvo-ember", MODE="0660"$' \
  "$rule" || { echo "$rule does not give tarvo-ember the converter's nodes"; exit 1; }
[ "$(grep -c '^[^#L]' "$rule")" -eq 2 ] || { echo "$rule has more than its one rule"; exit 1; }
if ! command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze not found: skipped"
  exit 77
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
# The user and group, as systemd-sysusers makes them in an empty root.
mkdir -p "$dir/root/etc"
systemd-sysusers --root="$dir/root" "$sysusers" >/dev/null 2>&1 || { echo "systemd-sysusers $sysusers failed"; exit 1; }
grep -q '^tarvo-ember:x:[0-9]*:[0-9]*:[^:]*:/nonexistent:/usr/sbin/nologin$' "$dir/root/etc/passwd" ||
  { echo "$sysusers makes no system user tarvo-ember"; exit 1; }
grep -q '^tarvo-ember:x:' "$dir/root/etc/group" || { echo "$sysusers makes no group tarvo-ember"; exit 1; }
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
if udevadm verify --help >/dev/null 2>&1; then
  udevadm verify "$rule"
fi
echo "ok"
