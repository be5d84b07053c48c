#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The command and option lists in the bash, zsh and fish completions are
# written by hand: each must know every command and long option that
# "tarvonctl --help-all" shows.
#   completions_know_commands.sh TARVONCTL DIR
set -uo pipefail
tool=$1 dir=$2
source "$(dirname "$0")/help_words.sh"
words=$(help_words "$tool")
if [ "$(wc -l <<<"$words")" -lt 15 ]; then
  echo "FAILED: too few commands and options read from --help-all: $words" >&2
  exit 1
fi
failed=0
for file in tarvonctl _tarvonctl tarvonctl.fish; do
  for word in $words; do
    # fish spells "--json" as "-l json", zsh as "--json[", "--json=" or "{-h,--help}".
    case $file in
      *.fish) pattern="(-a |-l )${word#--}( |$)|\\b${word}\\b" ;;
      *) pattern="(^|[ '\"()|{,*])${word}([] =:'\"|)[},]|$)" ;;
    esac
    grep -qE -- "$pattern" "$dir/$file" || {
      echo "FAILED: $file does not complete $word" >&2
      failed=1
    }
  done
done
[ "$failed" -eq 0 ] && echo "ok: the three completions know $(wc -l <<<"$words") commands and options"
exit "$failed"
