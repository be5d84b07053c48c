#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Checks the hot-plug preset unit with systemd-analyze verify, and the udev rule
# with udevadm verify where this udev has it. Usage: verify_unit.sh UNIT RULE TARVONCTL
# Skips (exit 77) where systemd-analyze is absent.
set -euo pipefail
unit=$1 rule=$2 tool=$(realpath "$3")
if ! command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze not found: skipped"
  exit 77
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
# The unit names the installed tarvonctl; verify checks that ExecStart exists,
# so the built one stands in for it, copied to a path without spaces (which
# would split ExecStart's first word).
installed=$(sed -n 's/^ExecStart=\([^ ]*\) .*/\1/p' "$unit")
[ -n "$installed" ] || { echo "no ExecStart in $unit"; exit 1; }
cp "$tool" "$dir/tarvonctl"
sed "s|^ExecStart=$installed |ExecStart=$dir/tarvonctl |" "$unit" > "$dir/tarvonctl-preset@.service"
# An instance, as the udev rule starts it.
ln -s tarvonctl-preset@.service "$dir/tarvonctl-preset@hidraw0.service"
out=$(cd "$dir" && SYSTEMD_LOG_LEVEL=notice systemd-analyze verify --man=no "$dir/tarvonctl-preset@hidraw0.service" 2>&1) || {
  echo "$out"; exit 1; }
# verify exits 0 on some warnings: any line about our unit is a failure.
if grep -q "tarvonctl-preset" <<<"$out"; then
  echo "$out"; exit 1
fi
grep -q 'ENV{SYSTEMD_WANTS}+="tarvonctl-preset@%k.service"' "$rule" || { echo "the rule does not start the unit"; exit 1; }
if udevadm verify --help >/dev/null 2>&1; then
  udevadm verify "$rule"
fi
echo "ok"
