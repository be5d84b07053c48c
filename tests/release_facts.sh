#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The release's facts have one home, the top-level CMakeLists.txt: the version
# (project()) and the converter's USB product id. Everything else takes them
# from there, so a second literal copy in the tree is a fault, and so is a
# program that reports another version.
#   release_facts.sh SOURCE VERSION PRODUCT_ID [PROGRAM...]
set -euo pipefail
source=$1 version=$2 product=$3
shift 3
failed=0
fail() { echo "release_facts: $*" >&2; failed=1; }

cd "$source"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  files() { git ls-files; }
else
  files() { find . -path ./build -prune -o -path ./.git -prune -o -type f -print | sed 's|^\./||'; }
fi

# The version as written anywhere: W.X.Y.Z, or a version block's "W, X, Y, Z".
IFS=. read -r -a parts <<<"$version"
[ ${#parts[@]} -eq 4 ] || fail "the project version $version is not four numbers"
sep='[., ]+'
version_re="(^|[^0-9.])${parts[0]}${sep}${parts[1]}${sep}${parts[2]}${sep}${parts[3]}([^0-9]|$)"
# Where the version may stand, each checked below or by the configure step.
allowed_version='^(CMakeLists\.txt|dist/linux/changelog|README\.md)$'
while IFS= read -r f; do
  [[ $f =~ $allowed_version ]] && continue
  [ -f "$f" ] || continue
  if grep -IEn "$version_re" "$f" >/dev/null 2>&1; then
    fail "$f states the version itself: $(grep -IEn "$version_re" "$f" | head -n 2 | tr '\n' ' ')"
  fi
done < <(files)

# The changelog's first entry (configure refuses another), and every package
# name the README gives.
head -n 1 dist/linux/changelog | grep -q "^tarvonctrl ($version)" ||
  fail "dist/linux/changelog does not begin with $version"
while IFS= read -r named; do
  [ "$named" = "$version" ] || fail "README.md names version $named, not $version"
done < <(grep -oE 'tarvonctrl[_-][0-9]+(\.[0-9]+)+' README.md | sed -E 's/^tarvonctrl[_-]//')
# The Ansible collection's version is semantic: the first three numbers.
collection=$(sed -n 's/^version: *//p' ansible/tarvo/converter/galaxy.yml)
[ "$collection" = "${parts[0]}.${parts[1]}.${parts[2]}" ] ||
  fail "the Ansible collection's version is $collection, not ${parts[0]}.${parts[1]}.${parts[2]}"

# The product id in code outside CMakeLists.txt. Documents name it for their
# readers, comments in examples; the tests' fixtures play the kernel's and the
# device's side, and the package stage checks the built rules against it.
hex=${product#0x}
while IFS= read -r f; do
  case "$f" in CMakeLists.txt|*.md|tests/*|fuzz/corpus/*|scripts/package.sh) continue ;; esac
  [ -f "$f" ] || continue
  code=$(grep -IiEn "(0x|[^0-9a-z])${hex}([^0-9a-z]|$)" "$f" 2>/dev/null | grep -vE '^[0-9]+:[[:space:]]*(//|#|\*|<!--)' || true)
  [ -z "$code" ] || fail "$f states the product id itself: $(head -n 2 <<<"$code" | tr '\n' ' ')"
done < <(files)

# What each program says of itself, all alike: its name and the version.
for program in "$@"; do
  said=$(QT_QPA_PLATFORM=offscreen "$program" --version 2>&1 | head -n 1) || true
  want="$(basename "$program") $version"
  [ "$said" = "$want" ] || fail "$program --version says '$said', not '$want'"
done

[ "$failed" -eq 0 ] && echo "release_facts: version $version and product id $product have one home"
exit "$failed"
