#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The user documentation (README.md and docs/) is self-contained: every link
# and every Markdown file it names leads to a file of the repository, and every
# #anchor to a heading of its file.
#   doc_links.sh SOURCE_DIR
set -uo pipefail
cd "$1" || exit 1

# GitHub's anchor of a heading: lower case, punctuation dropped, spaces as '-'.
anchors_of() {
  sed -n 's/^#\{1,6\} \{1,\}//p' "$1" | tr '[:upper:]' '[:lower:]' | sed -e 's/[^a-z0-9 _-]//g' -e 's/ /-/g'
}

failed=0
fail() {
  echo "$1: $2" >&2
  failed=1
}

checked=0
for doc in README.md docs/*.md; do
  dir=$(dirname "$doc")
  # Indented lines are code blocks: their brackets are no links.
  text=$(grep -v '^    ' "$doc")
  while IFS= read -r target; do
    [ -n "$target" ] || continue
    checked=$((checked + 1))
    case $target in
      *://* | mailto:*)
        fail "$doc" "link to $target leads outside the repository"
        continue
        ;;
    esac
    file=${target%%#*}
    anchor=${target#"$file"}
    anchor=${anchor#\#}
    path=$doc
    [ -n "$file" ] && path="$dir/$file"
    if [ ! -e "$path" ]; then
      fail "$doc" "link to $target: no file $path"
    elif [ -n "$anchor" ] && ! anchors_of "$path" | grep -qxF -- "$anchor"; then
      fail "$doc" "link to $target: no heading with the anchor #$anchor in $path"
    fi
  done < <(grep -o '\](\([^)]*\))' <<<"$text" | sed 's/^](\(.*\))$/\1/')

  # A Markdown file named in the text, linked or not, must be there too.
  while IFS= read -r name; do
    checked=$((checked + 1))
    [ -e "$dir/$name" ] || [ -e "$name" ] || fail "$doc" "names $name, which is not in the repository"
  done < <(grep -o '[A-Za-z0-9_./-]*\.md\b' "$doc" | sort -u)
done

[ "$checked" -gt 0 ] || fail "README.md" "no link found: the check itself is broken"
[ "$failed" -eq 0 ] && echo "doc links: $checked links and names checked"
exit "$failed"
