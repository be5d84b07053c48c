#!/usr/bin/env bash
# Drives the bash completion of tarvonctl as bash does on Tab, with
# bash-completion loaded, and checks what it offers; the converters come from
# two tarvonctl simulate processes.
#   bash_completion.sh TARVONCTL COMPLETION_FILE
set -uo pipefail
export LC_ALL=C
tool=$1
source /usr/share/bash-completion/bash_completion
source "$2"

func=$(complete -p tarvonctl 2>/dev/null | sed -n 's/.*-F \([^ ]*\) tarvonctl$/\1/p')
if [ -z "$func" ]; then
  echo "FAILED: the completion file registers no function for tarvonctl" >&2
  exit 1
fi

failed=0
# The words as readline splits them (the default COMP_WORDBREAKS makes '=' a
# word of its own), the cursor at the end of the last.
offers() {
  COMP_WORDS=("$tool" "$@")
  COMP_CWORD=$#
  # '=' stands in the line without spaces around it.
  COMP_LINE=$tool
  local word last=""
  for word in "$@"; do
    if [ "$word" = "=" ] || [ "$last" = "=" ]; then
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

expect "compose decode get identify info list load save set simulate" ""
expect "compose" co
expect "--help --help-all" --h
expect "video-input-source= video-output-format=" set vid
expect "frame-synchronizer=" --json compose fr
expect "hdmi" set video-input-source = h
expect "18db 20db" compose audio-headroom = ""
expect "1080-50i 1080-50p-level-a 1080-50p-level-b" set video-output-format = 1080-50
expect "" set no-such-setting = ""
expect "--fault --firmware" simulate --f
expect "error-flag late-answer no-answer short-report unplug wrong-seqno" simulate --fault ""
expect "--seconds" identify --se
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

# Converters: indices, serial numbers and paths from "tarvonctl --json list".
dir=$(mktemp -d)
source "$(dirname "$0")/converters.sh"
trap 'stop_converters; rm -rf "$dir"' EXIT
serve_converters "$tool" "$dir" SER-A1 SER-B2
expect "$dir/SER-A1.sock $dir/SER-B2.sock 0 1 SER-A1 SER-B2" -d ""
expect "SER-A1 SER-B2" get --device SER-
expect "$dir/SER-B2.sock" info -d "$dir/SER-B"
export TARVO_VIRTUAL_DEVICES="$dir/nobody-serves-this.sock"
expect "" -d ""

[ "$failed" -eq 0 ]
