#!/usr/bin/env bash
# The man pages render without a warning from man or groff, and tarvonctl(1)
# names every command and long option that "tarvonctl --help-all" shows.
#   man_pages.sh DIR TARVONCTL PAGE...
set -uo pipefail
dir=$1 tool=$2
shift 2
failed=0
for page in "$@"; do
  warnings=$(MANWIDTH=80 man --warnings=all -E UTF-8 -l "$dir/$page.1.gz" 2>&1 >/dev/null)
  text=$(MANWIDTH=80 man -E UTF-8 -l "$dir/$page.1.gz" 2>/dev/null)
  if [ -n "$warnings" ]; then
    echo "FAILED: $page(1) renders with warnings:" >&2
    printf '%s\n' "$warnings" >&2
    failed=1
  elif ! grep -q "^NAME" <<<"$text" || [ "$(wc -l <<<"$text")" -lt 20 ]; then
    echo "FAILED: $page(1) renders as:" >&2
    printf '%s\n' "$text" >&2
    failed=1
  else
    echo "ok: $page(1), $(wc -l <<<"$text") lines, no warnings"
  fi
done

page=$(MANWIDTH=200 man -E UTF-8 -l "$dir/tarvonctl.1.gz" 2>/dev/null)
source "$(dirname "$0")/help_words.sh"
for word in $(help_words "$tool"); do
  grep -qw -- "$word" <<<"$page" || {
    echo "FAILED: tarvonctl(1) does not name $word" >&2
    failed=1
  }
done
# The list of settings is filled in from the option tables.
for entry in "Video Output Format" "1080/59p Level B" "0.5Vrms (2VrmsFS)" "video-output-format"; do
  grep -qF -- "$entry" <<<"$page" || {
    echo "FAILED: tarvonctl(1) does not list $entry" >&2
    failed=1
  }
done
[ "$failed" -eq 0 ]
