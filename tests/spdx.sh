#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Every source file names its licence in an SPDX line at its top (after a
# shebang and an encoding line): C++, CMake, shell, Python and YAML files and
# the scripts without an extension. With --add, writes the line where it is
# missing instead.
#   usage: spdx.sh SOURCE_DIR [--add]
set -euo pipefail
cd "$1"
add=${2:-}
line='SPDX-License-Identifier: GPL-3.0-or-later'

files() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files
  else
    find . -path ./build -prune -o -path ./.git -prune -o -type f -print | sed 's|^\./||'
  fi
}

missing=()
checked=0
while IFS= read -r file; do
  [ -f "$file" ] || continue
  case $file in
    .ci/* | build/* | fuzz/corpus/*) continue ;;
    *.cpp | *.h) comment='//' ;;
    *.cmake | */CMakeLists.txt | CMakeLists.txt | *.sh | *.zsh | *.py | *.yml | *.yaml) comment='#' ;;
    *)
      # A script without an extension: by its first line.
      head -c 2 "$file" | grep -q '^#!' || continue
      comment='#'
      ;;
  esac
  checked=$((checked + 1))
  head -n 3 "$file" | grep -qF "$line" && continue
  if [ "$add" != --add ]; then
    missing+=("$file")
    continue
  fi
  # After a shebang, and after an encoding line that must stay in the first two.
  after=0
  head -n 1 "$file" | grep -q '^#!' && after=1
  sed -n "$((after + 1))p" "$file" | grep -q 'coding[:=]' && after=$((after + 1))
  if [ "$after" -eq 0 ]; then
    sed -i "1i $comment $line" "$file"
  else
    sed -i "${after}a $comment $line" "$file"
  fi
  echo "added: $file"
done < <(files)

if [ ${#missing[@]} -gt 0 ]; then
  echo "FAILED: ${#missing[@]} of $checked source files carry no \"$line\" line (tests/spdx.sh . --add writes it):"
  printf '  %s\n' "${missing[@]}"
  exit 1
fi
echo "ok: $checked source files"
