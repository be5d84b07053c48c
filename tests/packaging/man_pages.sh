#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The man pages render without a warning from man or groff, and tarvonctl(1)
# names every command and long option that "tarvonctl --help-all" shows, every
# exit code of docs/cli.md and every environment variable the tool reads.
#   man_pages.sh DIR TARVONCTL SOURCE_DIR PAGE...
set -uo pipefail
dir=$1 tool=$2 source=$3
shift 3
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
# The exit codes: the rows of docs/cli.md's table, each a paragraph of EXIT STATUS.
codes=$(sed -n '/^## Exit codes/,/^## /s/^| \([0-9][0-9]*\) |.*/\1/p' "$source/docs/cli.md")
if [ "$(wc -w <<<"$codes")" -lt 8 ]; then
  echo "FAILED: too few exit codes read from docs/cli.md: $codes" >&2
  failed=1
fi
status=$(sed -n '/^EXIT STATUS/,/^[A-Z]/p' <<<"$page")
for code in $codes; do
  grep -qx " *$code" <<<"$status" || {
    echo "FAILED: tarvonctl(1) does not explain exit code $code" >&2
    failed=1
  }
done
# The environment: every variable the command line and the HID layer read.
variables=$(grep -rhoE 'getenv\("[A-Z_]+"\)' "$source/cli" "$source/hid" | sed 's/.*"\(.*\)".*/\1/' | sort -u)
[ -n "$variables" ] || {
  echo "FAILED: no getenv found in cli/ and hid/" >&2
  failed=1
}
environment=$(sed -n '/^ENVIRONMENT/,/^[A-Z]/p' <<<"$page")
for variable in $variables; do
  grep -qx " *$variable" <<<"$environment" || {
    echo "FAILED: tarvonctl(1) does not explain the environment variable $variable" >&2
    failed=1
  }
done
# The files the package installs for it.
for file in /usr/lib/udev/rules.d/70-tarvo-n3a.rules /usr/lib/udev/rules.d/71-tarvo-n3a-preset.rules \
  /usr/share/tarvonctrl/70-tarvo-n3a-plugdev.rules \
  /usr/lib/systemd/system/tarvonctl-preset@.service /etc/tarvonctl/; do
  sed -n '/^FILES/,/^[A-Z]/p' <<<"$page" | grep -qx " *$file" || {
    echo "FAILED: tarvonctl(1) does not list the file $file" >&2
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
