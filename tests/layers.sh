#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The layers point down only: each folder includes from the folders below it
# that it may use, never from one above or beside it. The table is the map's.
#   layers.sh SOURCE
set -euo pipefail
cd "$1"

# folder: what its files may include ("tarvo" is the generated release header;
# "device/protocol.h" alone is the frame layout, which sim/ knows without CDevice).
declare -A may=(
  [settings]="settings tarvo"
  [hid]="hid tarvo"
  [device]="device hid settings tarvo"
  [sim]="sim device/protocol.h hid settings tarvo"
  [ui]="ui device settings res tarvo"
  [app]="app ui device hid sim settings res tarvo"
  [cli]="cli device hid sim settings tarvo"
  [ember]="ember device hid settings tarvo"
  [nmos]="nmos device hid settings tarvo"
  [res]="res tarvo"
)
failed=0
for folder in "${!may[@]}"; do
  [ -d "$folder" ] || continue
  while IFS=: read -r file line include; do
    target=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]+"([^"]+)".*/\1/' <<<"$include")
    [[ $target == */* ]] || continue  # a file beside it
    ok=0
    for allowed in ${may[$folder]}; do
      if [[ $target == "$allowed" || $target == "$allowed"/* ]]; then ok=1; break; fi
    done
    if [ "$ok" -eq 0 ]; then
      echo "layers: $file:$line includes \"$target\", which $folder/ may not use (it may use: ${may[$folder]})" >&2
      failed=1
    fi
  done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"' "$folder" --include='*.h' --include='*.cpp' --include='*.rc' || true)
done
[ "$failed" -eq 0 ] && echo "layers: every include points down"
exit "$failed"
