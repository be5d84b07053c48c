#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The README's map of the source tree ("### The source tree") and the tree
# agree: every top-level folder is on it, and every folder it names exists,
# either at the top or under the folder its line is about.
#   folder_map.sh SOURCE
set -euo pipefail
cd "$1"

map=$(awk '/^### The source tree$/ {on = 1; next} on && /^#/ {exit} on && /^- `/' README.md)
[ -n "$map" ] || { echo "folder_map: README.md has no \"### The source tree\" list" >&2; exit 1; }

failed=0
declare -A named=()
while IFS= read -r line; do
  mapfile -t folders < <(grep -oE '`[A-Za-z0-9_.-]+/`' <<<"$line" | tr -d '`' | sed 's|/$||')
  top=${folders[0]}
  for folder in "${folders[@]}"; do
    if [ "$folder" = "$top" ] || { [ -d "$folder" ] && [ ! -d "$top/$folder" ]; }; then
      named[$folder]=1
      [ -d "$folder" ] || { echo "folder_map: README.md names $folder/, which is not a folder" >&2; failed=1; }
    elif [ ! -d "$top/$folder" ]; then
      echo "folder_map: README.md names $folder/ on the line of $top/, but there is no $top/$folder/" >&2
      failed=1
    fi
  done
done <<<"$map"

# Build folders (build/, build-*) are the developer's own; hidden ones are tools'.
while IFS= read -r folder; do
  folder=${folder#./}
  case $folder in build | build-* | .*) continue ;; esac
  [ -n "${named[$folder]+set}" ] || { echo "folder_map: $folder/ is not on README.md's map" >&2; failed=1; }
done < <(find . -mindepth 1 -maxdepth 1 -type d | sort)

[ "$failed" -eq 0 ] && echo "folder_map: README.md's map and the tree agree"
exit "$failed"
