#!/usr/bin/env bash
# Asks fish for tarvonctl's completions of a few command lines, as on Tab.
#   fish_completion.sh TARVONCTL COMPLETION_FILE
set -uo pipefail
export LC_ALL=C
tool=$1 file=$2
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
expect "video-input-source= video-output-format=" "tarvonctl set vid"
expect "audio-headroom=18db audio-headroom=20db" "tarvonctl compose audio-headroom="
expect "--fault --firmware" "tarvonctl simulate --f"
expect "--fault=error-flag --fault=late-answer --fault=no-answer --fault=short-report --fault=unplug --fault=wrong-seqno" \
  "tarvonctl simulate --fault="

# The converters, from "tarvonctl --json list" of the tarvonctl on PATH.
PATH=$(cd "$(dirname "$tool")" && pwd):$PATH
source "$(dirname "$0")/converters.sh"
trap 'stop_converters; rm -rf "$home"' EXIT
serve_converters "$tool" "$home" FISH-7
expect "$home/FISH-7.sock 0 FISH-7" "tarvonctl -d "
expect "FISH-7" "tarvonctl info --device FI"
[ "$failed" -eq 0 ]
