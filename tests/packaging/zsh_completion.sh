#!/usr/bin/env bash
# Drives tarvonctl's zsh completion in an interactive zsh and checks what it
# offers; the converters come from a tarvonctl simulate process.
#   zsh_completion.sh TARVONCTL COMPLETION_DIR
set -uo pipefail
export LC_ALL=C
tool=$1 dir=$2
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME=$home ZDOTDIR=$home
# The completion runs the tarvonctl it finds on PATH.
PATH=$(cd "$(dirname "$tool")" && pwd):$PATH

failed=0
expect() {  # expected matches (sorted, space-separated), command line
  local want=$1 line=$2 got
  got=$(timeout 30 zsh -f "$(dirname "$0")/zsh_complete.zsh" "$dir" "$line" | sort -u | tr '\n' ' ' | sed 's/ $//')
  if [ "$got" == "$want" ]; then
    echo "ok: $line<Tab>: $got"
  else
    echo "FAILED: $line<Tab>: offered \"$got\", expected \"$want\"" >&2
    failed=1
  fi
}

expect "compose" "tarvonctl co"
expect "--help --help-all" "tarvonctl --h"
expect "video-input-source video-output-format" "tarvonctl set vid"
expect "18db 20db" "tarvonctl compose audio-headroom="
expect "1080-50i 1080-50p-level-a 1080-50p-level-b" "tarvonctl set video-output-format=1080-50"
expect "error-flag late-answer no-answer short-report unplug wrong-seqno" "tarvonctl simulate --fault="

source "$(dirname "$0")/converters.sh"
trap 'stop_converters; rm -rf "$home"' EXIT
serve_converters "$tool" "$home" ZSH-9
expect "ZSH-9" "tarvonctl info -d ZS"
[ "$failed" -eq 0 ]
