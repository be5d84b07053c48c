#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Drives the bash completion of tarvonctl as bash does on Tab, with
# bash-completion loaded, and checks what it offers; the converters come from
# two tarvonctl simulate processes.
#   bash_completion.sh TARVONCTL COMPLETION_FILE
set -uo pipefail
export LC_ALL=C
# The test changes folder: the tool by its absolute path.
tool=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
source /usr/share/bash-completion/bash_completion
source "$2"

func=$(complete -p tarvonctl 2>/dev/null | sed -n 's/.*-F \([^ ]*\) tarvonctl$/\1/p')
if [ -z "$func" ]; then
  echo "FAILED: the completion file registers no function for tarvonctl" >&2
  exit 1
fi

failed=0
# The words as readline splits them (the default COMP_WORDBREAKS makes '=' and
# ':' words of their own), the cursor at the end of the last.
offers() {
  COMP_WORDS=("$tool" "$@")
  COMP_CWORD=$#
  # '=' and ':' stand in the line without spaces around them.
  COMP_LINE=$tool
  local word last=""
  for word in "$@"; do
    if [[ $word == [=:] || $last == [=:] ]]; then
      COMP_LINE+=$word
    else
      COMP_LINE+=" $word"
    fi
    last=$word
  done
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  "$func" tarvonctl "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//'
}
expect() {  # expected offers (sorted, space-separated), then the words
  local want=$1 got
  shift
  got=$(offers "$@")
  if [ "$got" == "$want" ]; then
    echo "ok: tarvonctl $* <Tab>: $got"
  else
    echo "FAILED: tarvonctl $* <Tab>: offered \"$got\", expected \"$want\"" >&2
    failed=1
  fi
}

expect "check compose decode get help identify info list load monitor save set simulate" ""
expect "compose" co
expect "--help --help-all" --h
expect "--version" --v
expect "video-input-source= video-output-format=" set vid
expect "frame-synchronizer=" --json compose fr
expect "hdmi" set video-input-source = h
expect "18db 20db" compose audio-headroom = ""
expect "1080-50i 1080-50p-level-a 1080-50p-level-b" set video-output-format = 1080-50
expect "" set no-such-setting = ""
expect "--dry-run" set hdmi --dr
expect "--device --dir --dry-run" load --d
expect "--fault --firmware" simulate --f
expect "--port --product-id" simulate --p
expect "error-flag late-answer no-answer short-report unplug wrong-seqno" simulate --fault ""
expect "--seconds" identify --se
expect "check compose" help c
expect "" help check ""
expect "" decode ""

# Every NAME=VALUE offered is one tarvonctl takes.
all=$(for name in $(offers compose ""); do
  for value in $(offers compose "${name%=}" = ""); do
    echo "$name$value"
  done
done)
count=$(wc -l <<<"$all")
if [ "$count" -lt 40 ]; then
  echo "FAILED: only $count NAME=VALUE pairs offered" >&2
  failed=1
fi
while read -r assignment; do
  "$tool" compose "$assignment" >/dev/null 2>&1 || {
    echo "FAILED: tarvonctl compose $assignment is refused" >&2
    failed=1
  }
done <<<"$all"
[ "$failed" -eq 0 ] && echo "ok: tarvonctl compose takes each of the $count NAME=VALUE pairs offered"

dir=$(mktemp -d)
source "$(dirname "$0")/converters.sh"
trap 'stop_converters; rm -rf "$dir"' EXIT

# Files: load --dir offers folders only; load and check offer files too.
mkdir "$dir/presets" && : >"$dir/preset-a.json"
cd "$dir" || exit 1
expect "presets" load --dir pre
expect "preset-a.json presets" check pre

# Converters: "all", the explicit forms and, once typed, the bare values, all
# from "tarvonctl --json list"; after "index:" and the like, the values (bash
# replaces only the part after ':').
serve_converters "$tool" "$dir" SER-A1@1-2.3 SER-B2@1-2.4
expect "all index: path: port: serial:" -d ""
expect "serial:" --all -d se
expect "SER-A1 SER-B2" -d serial : ""
expect "SER-B2" get --device serial : SER-B
expect "1-2.3 1-2.4" -d port : ""
expect "1-2.4" -d port : 1-2.4
expect "0 1" info -d index : ""
expect "$dir/SER-B2.sock" info -d path : "$dir/SER-B"
expect "SER-A1 SER-B2" get --device SER-
expect "1 1-2.3 1-2.4" -d 1
expect "$dir/SER-B2.sock" info -d "$dir/SER-B"

# A converter's serial number is its own text: offered quoted, never run.
stop_converters
serve_converters "$tool" "$dir" '$(touch pwned)'
expect '\$\(touch\ pwned\)' -d serial : ""
expect '\$\(touch\ pwned\)' -d '$(t'
[ ! -e pwned ] || {
  echo "FAILED: completing a serial number ran the command in it" >&2
  failed=1
}

export TARVO_VIRTUAL_DEVICES="$dir/nobody-serves-this.sock"
expect "all index: path: port: serial:" -d ""
expect "" -d serial : ""

[ "$failed" -eq 0 ]
