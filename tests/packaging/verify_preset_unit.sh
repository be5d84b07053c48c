#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Checks the hot-plug preset unit with systemd-analyze verify, and the udev rule
# with udevadm verify where this udev has it. Usage: verify_preset_unit.sh UNIT RULE TARVONCTL
# Skips (exit 77) where systemd-analyze is absent.
set -euo pipefail
unit=$1 rule=$2 tool=$(realpath "$3")
. "${BASH_SOURCE[0]%/*}/analyze_unit.sh"
skip_without_systemd_analyze
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
# An instance, as the udev rule starts it.
analyze_unit "$dir" "$unit" "$tool" tarvonctl-preset@.service tarvonctl-preset@hidraw0.service
grep -q 'ENV{SYSTEMD_WANTS}+="tarvonctl-preset@%k.service"' "$rule" || { echo "the rule does not start the unit"; exit 1; }
verify_rule "$rule"
echo "ok"
