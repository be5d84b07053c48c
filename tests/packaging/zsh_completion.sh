#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Drives tarvonctl's zsh completion in an interactive zsh and checks what it
# offers; the converters come from a tarvonctl simulate process.
#   zsh_completion.sh TARVONCTL COMPLETION_DIR
set -uo pipefail
export LC_ALL=C
checks=$(cd "$(dirname "$0")" && pwd)
tool=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
dir=$(cd "$2" && pwd)
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME=$home ZDOTDIR=$home
# The completion runs the tarvonctl it finds on PATH.
PATH=$(cd "$(dirname "$tool")" && pwd):$PATH

failed=0
expect() {  # expected matches (sorted, space-separated), command line
  local want=$1 line=$2 got
  got=$(timeout 30 zsh -f "$checks/zsh_complete.zsh" "$dir" "$line" | sort -u | tr '\n' ' ' | sed 's/ $//')
  if [ "$got" == "$want" ]; then
    echo "ok: $line<Tab>: $got"
  else
    echo "FAILED: $line<Tab>: offered \"$got\", expected \"$want\"" >&2
    failed=1
  fi
}

expect "compose" "tarvonctl co"
expect "check compose decode get help identify info list load monitor save set simulate" "tarvonctl "
expect "--help --help-all" "tarvonctl --h"
expect "--version" "tarvonctl --v"
expect "video-input-source video-output-format" "tarvonctl set vid"
expect "18db 20db" "tarvonctl compose audio-headroom="
expect "1080-50i 1080-50p-level-a 1080-50p-level-b" "tarvonctl set video-output-format=1080-50"
expect "--device --dir --dry-run" "tarvonctl load --d"
expect "--dry-run" "tarvonctl set --dr"
expect "--port --product-id" "tarvonctl simulate --p"
expect "error-flag late-answer no-answer short-report unplug wrong-seqno" "tarvonctl simulate --fault="
expect "check compose" "tarvonctl help c"

# Files: load --dir offers folders only.
cd "$home" || exit 1
mkdir presets && : >preset-a.json
expect "presets" "tarvonctl load --dir pre"
expect "preset-a.json presets" "tarvonctl check pre"

source "$checks/converters.sh"
trap 'stop_converters; rm -rf "$home"' EXIT
serve_converters "$tool" "$home" ZSH-9@3-1 ZSH-8
expect "all index: path: port: serial:" "tarvonctl -d "
expect "serial:" "tarvonctl --all -d se"
expect "ZSH-8 ZSH-9" "tarvonctl info -d serial:"
expect "3-1" "tarvonctl -d port:"
expect "0 1" "tarvonctl get --device=index:"
expect "ZSH-9" "tarvonctl info -d ZSH-9"
expect "ZSH-8 ZSH-9" "tarvonctl info -d ZS"

# A converter's serial number is offered as its text, never run.
stop_converters
serve_converters "$tool" "$home" '$(touch pwned)'
expect '$(touch pwned)' "tarvonctl -d serial:"
[ ! -e pwned ] || {
  echo "FAILED: completing a serial number ran the command in it" >&2
  failed=1
}
[ "$failed" -eq 0 ]
