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
  [base]="base"
  [settings]="settings tarvo"
  [hid]="hid base tarvo"
  [device]="device hid base settings tarvo"
  [sim]="sim device/protocol.h hid base settings tarvo"
  [ui]="ui device base settings tarvo"
  [app]="app ui device hid base sim settings tarvo"
  [cli]="cli device hid base sim settings tarvo"
  [ember]="ember device hid base settings tarvo"
  [nmos]="nmos device hid base settings tarvo"
  [tools]="ui/res cli settings tarvo"
)
failed=0
# A folder of code the table does not know is a layer nobody placed.
for folder in */; do
  folder=${folder%/}
  case $folder in tests | bench | fuzz | build* | ansible) continue ;; esac
  [ -n "${may[$folder]+set}" ] && continue
  if [ -n "$(find "$folder" \( -name '*.cpp' -o -name '*.h' \) -print -quit)" ]; then
    echo "layers: $folder/ holds code but is not in the table of what each folder may use" >&2
    failed=1
  fi
done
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
