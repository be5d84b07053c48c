#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Checks a service's unit (the Ember+ provider's or the NMOS node's) with
# systemd-analyze verify, and that it keeps its sandbox: its own user and no
# capabilities, hidraw only, a system-call filter, memory and task limits, the
# default listen address untouched; that the udev rule gives a group the unit
# runs in the converter's nodes and nothing else, and that the sysusers.d file
# makes that user and puts it in that group.
# Usage: verify_service_unit.sh UNIT RULE SYSUSERS PROGRAM (tarvo-ember or tarvo-nmos).
# Skips (exit 77) where systemd-analyze is absent.
set -euo pipefail
unit=$1 rule=$2 sysusers=$(realpath "$3") tool=$(realpath "$4")
name=$(basename "$tool")
options=$(tr a-z- A-Z_ <<<"$name")_OPTIONS
for line in "User=$name" "Group=$name" 'CapabilityBoundingSet=' 'NoNewPrivileges=yes' \
            'ProtectSystem=strict' 'DevicePolicy=closed' 'DeviceAllow=char-hidraw rw' 'PrivateTmp=yes' \
            'ProtectHome=yes' 'PrivateIPC=yes' 'TemporaryFileSystem=/dev/shm' 'SystemCallFilter=@system-service' \
            'SystemCallErrorNumber=EPERM'; do
  grep -qxF "$line" "$unit" || { echo "$unit lacks $line"; exit 1; }
done
for limit in MemoryMax TasksMax; do
  grep -qE "^$limit=[0-9]+[KMG]?$" "$unit" || { echo "$unit has no $limit="; exit 1; }
done
# Options come from the environment file only: the unit itself never widens the address.
grep -q "^ExecStart=[^ ]*/$name \\\$$options\$" "$unit" || { echo "unexpected ExecStart in $unit"; exit 1; }
# A group the service runs in is the one the rule gives the converter's nodes, rw for it alone.
grep -qE '^KERNEL=="hidraw\*", SUBSYSTEM=="hidraw", ATTRS\{idVendor\}=="[0-9a-f]{4}", ATTRS\{idProduct\}=="a017", GROUP="tarvo-ember", MODE="0660"$' \
  "$rule" || { echo "$rule does not give tarvo-ember the converter's nodes"; exit 1; }
grep -qxE "Group=tarvo-ember|SupplementaryGroups=tarvo-ember" "$unit" ||
  { echo "$unit does not run in the group tarvo-ember, which $rule gives the nodes"; exit 1; }
[ "$(grep -c '^[^#L]' "$rule")" -eq 2 ] || { echo "$rule has more than its one rule"; exit 1; }
. "${BASH_SOURCE[0]%/*}/analyze_unit.sh"
skip_without_systemd_analyze
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
# The user and group, as systemd-sysusers makes them in an empty root.
mkdir -p "$dir/root/etc"
systemd-sysusers --root="$dir/root" "$sysusers" >/dev/null 2>&1 || { echo "systemd-sysusers $sysusers failed"; exit 1; }
grep -q "^$name:x:[0-9]*:[0-9]*:[^:]*:/nonexistent:/usr/sbin/nologin\$" "$dir/root/etc/passwd" ||
  { echo "$sysusers makes no system user $name"; exit 1; }
grep -q "^$name:x:" "$dir/root/etc/group" || { echo "$sysusers makes no group $name"; exit 1; }
# The user's own group is tarvo-ember, or it is a member of it.
if [ "$name" != tarvo-ember ]; then
  grep -qE "^tarvo-ember:x:[0-9]+:(.*,)?$name(,|\$)" "$dir/root/etc/group" ||
    { echo "$sysusers does not put $name in the group tarvo-ember"; exit 1; }
fi
analyze_unit "$dir" "$unit" "$tool" "$name.service"
verify_rule "$rule"
echo "ok"
