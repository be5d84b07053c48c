# SPDX-License-Identifier: GPL-3.0-or-later
# Converters in the guest, sourced: each a `tarvonctl simulate` behind a
# tarvo-uhid process, plugged in, unplugged and plugged in again through
# /dev/uhid; and the checks read from what a converter received (its .sim log)
# or from how a command ended when it went away.
# Converters, by name: the simulate process, the tarvo-uhid process, the node.
declare -A SIM UHID NODE
# What an unplug must be told as; the wording is tarvonctl's own.
went_away='went away|unplugged|disconnected|no longer (there|connected)'

node_of() {  # name: the node of its latest "plugged in" line
  grep -oE 'plugged in: /dev/hidraw[0-9]+' "$run/$1.uhid" | tail -n 1 | cut -d' ' -f3
}
plug() {  # name, simulate arguments... [-- tarvo-uhid arguments...]
  local name=$1 sim_args=() uhid_args=()
  shift
  while [ $# -gt 0 ] && [ "$1" != -- ]; do sim_args+=("$1"); shift; done
  [ $# -gt 0 ] && shift && uhid_args=("$@")
  "$tarvonctl" simulate --socket "$run/$name.sock" "${sim_args[@]}" > "$run/$name.sim" 2>&1 &
  SIM[$name]=$!
  wait_for "$run/$name.sim" '^Serving' 1 20 ||
    { fail "plug in $name" "simulate did not start in $(bound 20) s" "$(cat "$run/$name.sim")"; return 1; }
  "$uhid" "$run/$name.sock" "${uhid_args[@]}" > "$run/$name.uhid" 2>&1 &
  UHID[$name]=$!
  wait_for "$run/$name.uhid" 'plugged in: /dev/hidraw' 1 30 ||
    { fail "plug in $name" "no hidraw node in $(bound 30) s" "$(cat "$run/$name.uhid")"; return 1; }
  NODE[$name]=$(node_of "$name")
}
unplug() {  # name: unplugs it and waits until it is gone
  local before
  before=$(grep -c 'unplugged' "$run/$1.uhid")
  kill -USR1 "${UHID[$1]}"
  wait_for "$run/$1.uhid" 'unplugged' $((before + 1)) 10
}
replug() {  # name: plugs it in again and waits for its node
  local before
  before=$(grep -c 'plugged in: /dev/hidraw' "$run/$1.uhid")
  kill -USR2 "${UHID[$1]}"
  wait_for "$run/$1.uhid" 'plugged in: /dev/hidraw' $((before + 1)) 30 && NODE[$1]=$(node_of "$1")
}
remove() {  # names...: both processes end
  local name
  for name in "$@"; do
    kill "${UHID[$name]}" "${SIM[$name]}" 2>/dev/null
    wait "${UHID[$name]}" "${SIM[$name]}" 2>/dev/null
    unset "UHID[$name]" "SIM[$name]" "NODE[$name]"
  done
}
# The wall-clock time, in ms, of a converter's last unplug.
unplugged_at() {
  grep 'unplugged' "$run/$1.uhid" | tail -n 1 | sed -E 's/^\[([0-9]+)\.([0-9]{3})\].*/\1\2/'
}
# The number of the next line the converter's record gets: where what a case
# does to it starts.
next_line() {  # name
  echo $(($(wc -l < "$run/$1.sim") + 1))
}

# WORD with its video input source field (bits 16 to 23) set to VALUE.
with_source() { printf '0x%08X' $((($1 & ~0xFF0000) | ($2 << 16))); }

# The settings word in the output of `get`.
word_of() { grep -oE 'Settings word: +0x[0-9A-F]{8}' <<<"$1" | grep -oE '0x[0-9A-F]{8}'; }

# written_under_protect NAME CONVERTER FROM WORD: from line FROM on, the
# converter received the write-protect sequence around WORD: released, the
# word written, set again.
written_under_protect() {
  in_order "$1" "$run/$2.sim" "$3" '^Write protect released$' "^Settings word written: $4\$" '^Write protect set$'
}

# ends_after_unplug NAME CONVERTER LIMIT_MS ERE OUTPUT: the command in_background
# started with OUTPUT before the converter was unplugged must end within
# LIMIT_MS (scaled) of the unplug, fail and say ERE.
ends_after_unplug() {
  local name=$1 converter=$2 limit=$(($3 * SLOW / 100)) pattern=$4 output=$5 deadline rc ended elapsed at
  deadline=$((EPOCHSECONDS + $(bound 40)))
  while [ ! -s "$output.end" ] && [ "$EPOCHSECONDS" -lt "$deadline" ]; do sleep 0.1; done
  if [ ! -s "$output.end" ]; then
    fail "$name" "not ended $(bound 40) s after the unplug" "$(cat "$output")"
    return
  fi
  read -r rc ended < "$output.end"
  at=$(unplugged_at "$converter")
  if [ -z "$at" ]; then
    fail "$name" "the converter was never unplugged (the command ended with exit $rc)" "$(cat "$output")"
    return
  fi
  elapsed=$((ended - at))
  if [ "$elapsed" -lt 0 ]; then
    fail "$name" "the command ended (exit $rc) $((-elapsed)) ms before the unplug it was to see" "$(cat "$output")"
    return
  fi
  say "$name: ended ${elapsed} ms after the unplug, exit $rc"
  if [ "$elapsed" -gt "$limit" ]; then
    fail "$name" "ended ${elapsed} ms after the unplug (at most $limit)" "$(cat "$output")"
  elif [ "$rc" -eq 0 ]; then
    fail "$name" "exit 0 after the converter went away" "$(cat "$output")"
  elif [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then
    fail "$name" "still running $(bound 30) s after it started" "$(cat "$output")"
  elif ! grep -qiE -- "$pattern" "$output"; then
    fail "$name" "does not say the converter went away (/$pattern/)" "$(cat "$output")"
  else
    say "ok: $name"
  fi
}

# unplug_while_identify NAME CONVERTER SECONDS OUTPUT COMMAND...: COMMAND (an
# identify, in the background, its output to OUTPUT) turns the converter's LED
# on within SECONDS (scaled); the converter is unplugged while it holds it, and
# the command must end within a second of that, fail and say it went away.
unplug_while_identify() {
  local name=$1 converter=$2 seconds=$3 output=$4 before
  shift 4
  # Counted first: the LED may go on before a count taken after the start.
  before=$(grep -c '^LED on$' "$run/$converter.sim")
  in_background "$output" "$@"
  if wait_for "$run/$converter.sim" '^LED on$' $((before + 1)) "$seconds" "$output.end"; then
    sleep 0.5
    unplug "$converter"
    ends_after_unplug "$name" "$converter" 1000 "$went_away" "$output"
  elif [ -e "$output.end" ]; then
    ended_early "$name" "$output" "the LED went on"
  else
    fail "$name" "the LED did not go on in $(bound "$seconds") s" "$(cat "$output")"
  fi
}

# Programs side by side on one converter: each array named holds one command,
# run ROUNDS times in a loop of its own, all loops at once. No command may
# tell of a seqno mismatch, and the converter may be written only the words the
# loops meant (an ERE); with "strict", every command must also end in 0 or 8 (in use).
shared_loops() {  # case name, converter name, rounds, meant words, strict|lenient, array names...
  local name=$1 conv=$2 rounds=$3 meant=$4 strict=$5 fn i pids=() before
  shift 5
  before=$(next_line "$conv")
  rm -f "$run"/shared-*
  for fn in "$@"; do
    (
      local -n command=$fn
      for ((i = 0; i < rounds; i++)); do
        timeout -k 5 "$(bound 60)" "${command[@]}" > /dev/null 2>> "$run/shared-$fn.err" </dev/null
        echo $? >> "$run/shared-$fn.codes"
      done
    ) &
    pids+=($!)
  done
  wait "${pids[@]}"
  local codes total ok inuse other mismatches wrong refused
  codes=$(cat "$run"/shared-*.codes)
  total=$(grep -c . <<<"$codes")
  ok=$(grep -cx 0 <<<"$codes")
  inuse=$(grep -cx 8 <<<"$codes")
  other=$((total - ok - inuse))
  mismatches=$(cat "$run"/shared-*.err 2>/dev/null | grep -c 'seqno mismatch')
  wrong=$(tail -n +"$before" "$run/$conv.sim" | grep -E '^Settings word written: ' |
    grep -vcE "^Settings word written: ($meant)\$")
  # A write sent while the other program's write protect was set again.
  refused=$(tail -n +"$before" "$run/$conv.sim" | grep -cE '^Settings word 0x[0-9A-F]+ refused')
  say "$name: $total commands: $ok done, $inuse in use, $other failed; $mismatches seqno mismatches," \
    "$wrong words nobody meant written, $refused writes refused by write protect"
  if [ "$total" -ne $((rounds * $#)) ] || [ "$mismatches" -ne 0 ] || [ "$wrong" -ne 0 ] || [ "$ok" -eq 0 ] ||
    { [ "$strict" = strict ] && [ $((other + refused)) -ne 0 ]; }; then
    fail "$name" "$other failed, $mismatches seqno mismatches, $wrong words nobody meant, $refused refused" \
      "$(tail -n 5 "$run"/shared-*.err; tail -n +"$before" "$run/$conv.sim" | grep -E '^Settings word')"
  else
    say "ok: $name"
  fi
}
