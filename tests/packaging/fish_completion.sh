#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Asks fish for tarvonctl's completions of a few command lines, as on Tab.
#   fish_completion.sh TARVONCTL COMPLETION_FILE
set -uo pipefail
export LC_ALL=C
checks=$(cd "$(dirname "$0")" && pwd)
tool=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
file=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME=$home XDG_CONFIG_HOME=$home XDG_DATA_HOME=$home

failed=0
expect() {  # expected candidates (sorted, space-separated), command line
  local want=$1 line=$2 got
  got=$(fish --no-config -c "source '$file'; complete -C '$line'" 2>&1 | cut -f1 | sort | tr '\n' ' ' | sed 's/ $//')
  if [ "$got" == "$want" ]; then
    echo "ok: $line<Tab>: $got"
  else
    echo "FAILED: $line<Tab>: offered \"$got\", expected \"$want\"" >&2
    failed=1
  fi
}

expect "compose" "tarvonctl comp"
expect "check compose" "tarvonctl help c"
expect "" "tarvonctl help check "
expect "--version" "tarvonctl --v"
expect "video-input-source= video-output-format=" "tarvonctl set vid"
expect "audio-headroom=18db audio-headroom=20db" "tarvonctl compose audio-headroom="
expect "--device --dir --dry-run" "tarvonctl -d 0 load --d"
expect "--port --product-id" "tarvonctl simulate --p"
expect "--fault --firmware" "tarvonctl simulate --f"
expect "--fault=error-flag --fault=late-answer --fault=no-answer --fault=short-report --fault=unplug --fault=wrong-seqno" \
  "tarvonctl simulate --fault="

# Files: load --dir offers folders only.
cd "$home" || exit 1
mkdir presets && : >preset-a.json
expect "presets/" "tarvonctl load --dir pre"
expect "preset-a.json presets/" "tarvonctl check pre"

# The converters, from "tarvonctl --json list" of the tarvonctl on PATH.
PATH=$(cd "$(dirname "$tool")" && pwd):$PATH
source "$checks/converters.sh"
trap 'stop_converters; rm -rf "$home"' EXIT
serve_converters "$tool" "$home" FISH-7@2-4.1 FISH-6
expect "all index: path: port: serial:" "tarvonctl -d "
expect "serial:FISH-6 serial:FISH-7" "tarvonctl -d serial:"
expect "port:2-4.1" "tarvonctl --all -d port:"
expect "index:0 index:1" "tarvonctl info --device index:"
expect "FISH-6 FISH-7" "tarvonctl info --device FI"
[ "$failed" -eq 0 ]
