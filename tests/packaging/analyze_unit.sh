# SPDX-License-Identifier: GPL-3.0-or-later
# What the unit checks share; sourced by verify_preset_unit.sh and
# verify_service_unit.sh.

# skip_without_systemd_analyze: exit 77 (skipped) where it is absent.
skip_without_systemd_analyze() {
  if ! command -v systemd-analyze >/dev/null; then
    echo "systemd-analyze not found: skipped"
    exit 77
  fi
}

# analyze_unit DIR UNIT TOOL FILE [INSTANCE]: systemd-analyze verify of UNIT
# copied into DIR as FILE (a template's INSTANCE verified, if given). The unit
# names the installed program and verify checks that it exists, so the built
# TOOL stands in for it, copied into DIR, a path without spaces (which would
# split ExecStart's first word). verify exits 0 on some warnings: any line
# about the unit is a failure too. Exits 1 with verify's output on a failure.
analyze_unit() {
  local dir=$1 unit=$2 tool=$3 file=$4 instance=${5:-} installed out
  installed=$(sed -n 's/^ExecStart=\([^ ]*\) .*/\1/p' "$unit")
  [ -n "$installed" ] || { echo "no ExecStart in $unit"; exit 1; }
  cp "$tool" "$dir/${tool##*/}"
  sed "s|^ExecStart=$installed |ExecStart=$dir/${tool##*/} |" "$unit" > "$dir/$file"
  if [ -n "$instance" ]; then ln -s "$file" "$dir/$instance"; fi
  out=$(cd "$dir" && SYSTEMD_LOG_LEVEL=notice systemd-analyze verify --man=no "$dir/${instance:-$file}" 2>&1) ||
    { echo "$out"; exit 1; }
  if grep -qF "${file%%[@.]*}" <<<"$out"; then
    echo "$out"; exit 1
  fi
}

# verify_rule RULE: udevadm verify, where this udev has it.
verify_rule() {
  if udevadm verify --help >/dev/null 2>&1; then
    udevadm verify "$1"
  fi
}
