#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Inside the qemu guest (tests/kernel/init runs it in the host's root under a
# tmpfs overlay): converters plugged in through /dev/uhid, each a `tarvonctl
# simulate` behind tarvo-uhid, then tarvonctl on the real hidraw nodes and the
# Windows builds through Wine's bus driver, SetupAPI and HID.DLL.
# Lines for the host start with "kernel:"; every step is bounded by a timeout.
set -u
. /run/tarvo.env
[ "${TARVO_DEBUG:-0}" = 1 ] && set -x
export LANG=C.UTF-8 PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root

tarvonctl=$TARVO_BUILD/cli/tarvonctl
uhid=$TARVO_BUILD/tests/kernel/tarvo-uhid
run=/run/tarvo
mkdir -p "$run"
failed=()
skipped=()
# What an unplug must be told as; the wording is tarvonctl's own.
went_away='went away|unplugged|disconnected|no longer (there|connected)'

say() { echo "kernel: $*"; }

# Read by the shell itself: a fork costs a tenth of a second or more under TCG.
now_ms() { local t=${EPOCHREALTIME/./}; echo "${t%???}"; }

# Every bound below is what a step may take in a guest as fast as this stage's
# when it has an idle 2-core host to itself, scaled by SLOW (in percent, 100 to
# 1000): how much slower this guest turned out when it was measured at boot.
SLOW=100
bound() { echo $(($1 * SLOW / 100)); }  # seconds on an idle host: seconds here

# Waits until FILE holds at least COUNT lines matching the ERE, for at most
# SECONDS (scaled); with a fifth argument, also until that file exists (exit 2).
wait_for() {  # file, ERE, count, seconds[, end file]
  local deadline=$((EPOCHSECONDS + $4 * SLOW / 100))
  while [ "$(grep -cE -- "$2" "$1" 2>/dev/null)" -lt "$3" ]; do
    [ -n "${5:-}" ] && [ -e "$5" ] && return 2
    [ "$EPOCHSECONDS" -ge "$deadline" ] && return 1
    sleep 0.1
  done
}

# Converters, by name: a simulate process and a tarvo-uhid process in front of it.
declare -A SIM UHID NODE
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

fail() {  # case name, what went wrong, output
  failed+=("$1")
  say "FAILED: $1: $2"
  printf '%s\n' "$3" | sed 's/^/    | /'
  local name f
  for name in "${!SIM[@]}"; do
    for f in "$run/$name.sim" "$run/$name.uhid"; do
      echo "    -- $f:"
      tail -n 8 "$f" | sed 's/^/    | /'
    done
  done
  echo "    -- kernel log:"
  dmesg | tail -n 8 | sed 's/^/    | /'
}

# check NAME WANT ERE COMMAND...: runs COMMAND (at most CHECK_SECONDS, 60 s, scaled);
# its exit code must be WANT ("nonzero" for any failure) and its output must match ERE.
OUT=""
check() {
  local name=$1 want=$2 pattern=$3 rc limit started
  shift 3
  limit=$(bound "${CHECK_SECONDS:-60}")
  started=$EPOCHSECONDS
  # Through a file, not a pipe: Wine's services, started by the first Windows
  # program, would hold a pipe open long after the program has ended.
  timeout -k 5 "$limit" "$@" > "$run/output" 2>&1 </dev/null
  rc=$?
  OUT=$(tr -d '\r' < "$run/output")
  if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then
    fail "$name" "still running after $limit s (exit $rc)" "$OUT"
  elif { [ "$want" = nonzero ] && [ "$rc" -eq 0 ]; } || { [ "$want" != nonzero ] && [ "$rc" -ne "$want" ]; }; then
    fail "$name" "exit $rc, expected $want" "$OUT"
  elif ! grep -qE -- "$pattern" <<<"$OUT"; then
    fail "$name" "output does not match /$pattern/" "$OUT"
  else
    say "ok: $name ($((EPOCHSECONDS - started)) s)"
  fi
}

# A case that cannot run because a step before it did not happen: said once, not failed again.
skip() {  # case name, the step that did not happen
  skipped+=("$1")
  say "skipped: $1: $2"
}

# in_order NAME FILE FROM ERE...: lines FROM.. of FILE hold the EREs in this order.
in_order() {
  local name=$1 file=$2 from=$3 pattern
  shift 3
  local rest
  rest=$(tail -n +"$from" "$file")
  for pattern in "$@"; do
    if ! grep -qE -- "$pattern" <<<"$rest"; then
      fail "$name" "no /$pattern/ where expected" "$(tail -n +"$from" "$file")"
      return
    fi
    rest=$(sed -E "0,/$pattern/d" <<<"$rest")
  done
  say "ok: $name"
}

# in_background OUTPUT COMMAND...: runs COMMAND (at most 30 s, scaled) in the
# background, its output to OUTPUT; OUTPUT.end gets its exit code and the time
# it ended, taken at once (waiting for it from here would add the guest's slow forks).
in_background() {
  local output=$1 limit
  shift
  limit=$(bound 30)
  rm -f "$output.end"
  { timeout -k 2 "$limit" "$@" > "$output" 2>&1 </dev/null
    echo "$? $(now_ms)" > "$output.end"; } &
}

# ended_early NAME OUTPUT WHAT: the command in_background started with OUTPUT
# ended before WHAT happened, which the case was to see.
ended_early() {
  local rc ended
  read -r rc ended < "$2.end"
  fail "$1" "the command ended (exit $rc) before $3" "$(cat "$2")"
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

# Programs side by side on one converter: each array named holds one command,
# run ROUNDS times in a loop of its own, all loops at once. No command may
# tell of a seqno mismatch, and the converter may be written only the words the
# loops meant (an ERE); with "strict", every command must also end in 0 or 8 (in use).
shared_loops() {  # case name, converter name, rounds, meant words, strict|lenient, array names...
  local name=$1 conv=$2 rounds=$3 meant=$4 strict=$5 fn i pids=() before
  shift 5
  before=$(($(wc -l < "$run/$conv.sim") + 1))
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

# WORD with its video input source field (bits 16 to 23) set to VALUE.
with_source() { printf '0x%08X' $((($1 & ~0xFF0000) | ($2 << 16))); }

# Every line of the state the converter reports through `get`.
word_of() { grep -oE 'Settings word: +0x[0-9A-F]{8}' <<<"$1" | grep -oE '0x[0-9A-F]{8}'; }

# The Ember+ provider on a real hidraw node, seen by the consumer library the
# consumer tests use (installed by them into the build tree).
ember_on_hidraw() {
  local consumer=$TARVO_SOURCE/tests/ember/consumer modules=$TARVO_BUILD/ember/ember-consumers
  local name="Ember+ on hidraw: walk, get and set with a real consumer"
  if [ ! -f "$modules/node_modules/emberplus-connection/package.json" ]; then
    skip "$name" "emberplus-connection is not installed in $modules: the consumer tests install it, and they need ../shared/npm"
    return
  fi
  plug g --serial KVM-EMBER --settings 0x050499A9 || return
  local ember port before word
  "$TARVO_BUILD/ember/tarvo-ember" --port 0 > "$run/ember.log" 2>&1 &
  ember=$!
  if ! wait_for "$run/ember.log" 'serving Ember\+ on .* port [0-9]+' 1 30; then
    fail "$name" "the provider did not start in $(bound 30) s" "$(cat "$run/ember.log")"
  else
    port=$(grep -oE 'port [0-9]+' "$run/ember.log" | head -n 1 | cut -d' ' -f2)
    before=$(($(wc -l < "$run/g.sim") + 1))
    CHECK_SECONDS=240 check "$name" 0 '^set word: 0x[0-9A-F]{8}' \
      env TARVONCTL="$tarvonctl" TARVO_CONSUMER_MODULES="$modules" node "$consumer/hidraw.mjs" "$port" KVM-EMBER "$(bound 20)000"
    sed -n 's/^ok: /kernel:   /p' <<<"$OUT"
    word=$(sed -n 's/^set word: //p' <<<"$OUT")
    [ -n "$word" ] && in_order "Ember+ set: write protect released, the word written, write protect set, on the wire" \
      "$run/g.sim" "$before" '^Write protect released$' "^Settings word written: $word\$" '^Write protect set$'
  fi
  kill "$ember" 2>/dev/null
  wait "$ember" 2>/dev/null
  remove g
}

linux_part() {
  local t0 word before
  t0=$(now_ms)
  plug a --serial KVM-A --settings 0x050499A9 || return
  local a=${NODE[a]}
  check "list: the node, the serial, the lengths from the real descriptor" 0 \
    "^0: Tarvo N3 A  serial KVM-A  $a  reports in 65, out 65 bytes\$" "$tarvonctl" list
  check "list --json" 0 '"input_report_length": ?65' "$tarvonctl" --json list
  # On uhid there is no USB device above the node: no port to show or select by.
  check "list --json: no port for a converter on no USB port" 0 '"port": ?null' "$tarvonctl" --json list
  check "port: names no converter on no USB port" nonzero 'no converter matches .port:1-1.' \
    "$tarvonctl" -d port:1-1 get
  check "info" 0 'Firmware Version: 1\.2\.3 \(uCOM: 1\.2\.3\)' "$tarvonctl" info
  check "get" 0 'Settings word: +0x050499A9' "$tarvonctl" get

  before=$(($(wc -l < "$run/a.sim") + 1))
  check "set" 0 'Succeeded to write settings\.' "$tarvonctl" set video-input-source=dvi-d
  word=$(grep -oE '0x[0-9A-F]{8}$' <<<"$OUT")
  in_order "set: write protect released, the word written, write protect set, on the wire" "$run/a.sim" "$before" \
    '^Write protect released$' "^Settings word written: $word\$" '^Write protect set$'
  check "get after set" 0 "Settings word: +$word" "$tarvonctl" -d "$a" get

  check "save" 0 '' "$tarvonctl" save "$run/preset.json"
  check "set another value" 0 'Succeeded' "$tarvonctl" set setup-level=0ire
  check "load the saved preset" 0 'Succeeded' "$tarvonctl" load "$run/preset.json"
  check "get after load: the saved word" 0 "Settings word: +$word" "$tarvonctl" get

  # Three programs on one converter side by side, two loops of set and one of
  # info: each command does its work or says the converter is in use.
  local -a shared_dvi=("$tarvonctl" --wait "$(bound 20)" -d KVM-A set video-input-source=dvi-d)
  local -a shared_sv=("$tarvonctl" --wait "$(bound 20)" -d KVM-A set video-input-source=s-video)
  local -a shared_info=("$tarvonctl" --wait "$(bound 20)" -d KVM-A info)
  [ -n "$word" ] && shared_loops "three programs on one converter, 42 commands" a 14 \
    "$(with_source "$word" 5)|$(with_source "$word" 2)" strict shared_dvi shared_sv shared_info
  check "the saved preset back on after them" 0 '' "$tarvonctl" -d KVM-A load "$run/preset.json"

  # devtmpfs makes the node root's alone (0600) when no udev rule says otherwise.
  check "list as a user who may not open the node" 0 "serial KVM-A  $a" \
    setpriv --reuid=65534 --regid=65534 --clear-groups "$tarvonctl" list
  check "info as that user: the log names the node and the cause" 5 \
    "cannot open $a: Permission denied" setpriv --reuid=65534 --regid=65534 --clear-groups "$tarvonctl" --log info

  plug b --serial KVM-B --settings 0x0505D9A9 || return
  local b=${NODE[b]}
  check "list: two converters" 0 "^1: Tarvo N3 A  serial KVM-B  $b  reports in 65, out 65 bytes\$" "$tarvonctl" list
  # Both at once, each from a process of its own.
  "$tarvonctl" -d KVM-A get > "$run/get-a" 2>&1 & local pa=$!
  "$tarvonctl" -d KVM-B get > "$run/get-b" 2>&1 & local pb=$!
  wait "$pa"; local ra=$?
  wait "$pb"; local rb=$?
  if [ "$ra" -eq 0 ] && [ "$rb" -eq 0 ] && grep -q "Settings word: *$word" "$run/get-a" &&
    grep -q 'Settings word: *0x0505D9A9' "$run/get-b"; then
    say "ok: two converters read at once"
  else
    fail "two converters read at once" "exit $ra and $rb" "$(cat "$run/get-a" "$run/get-b")"
  fi

  # The node a converter leaves is taken by the next one plugged in; the first
  # comes back under another number.
  unplug a || fail "unplug a" "no unplug" ""
  check "list after an unplug" 0 "^0: Tarvo N3 A  serial KVM-B  $b " "$tarvonctl" list
  plug c --serial KVM-C --settings 0x000440FF || return
  replug a || fail "replug a" "not plugged in again" "$(cat "$run/a.uhid")"
  say "a was on $a, then on ${NODE[a]}; c took ${NODE[c]}"
  if [ "${NODE[c]}" != "$a" ] || [ "${NODE[a]}" = "$a" ]; then
    fail "a converter back under another node" "c on ${NODE[c]}, a on ${NODE[a]} (was $a)" "$(ls -l /dev/hidraw*)"
  fi
  check "the converter that came back, by serial" 0 "Settings word: +$word" "$tarvonctl" -d KVM-A get
  check "the converter that came back, at its new node" 0 "serial KVM-A  ${NODE[a]} " "$tarvonctl" list
  check "the old node reaches the new converter" 0 'Settings word: +0x000440FF' "$tarvonctl" -d "$a" get
  remove a b c

  local long=KVM-SERIAL-LONGER-THAN-20-CHARS
  plug d --serial "$long" || return
  if grep -qx "HID_UNIQ=$long" "/sys/class/hidraw/${NODE[d]#/dev/}/device/uevent"; then
    say "ok: the kernel holds the whole serial"
  else
    fail "the kernel holds the whole serial" "HID_UNIQ differs" "$(cat "/sys/class/hidraw/${NODE[d]#/dev/}/device/uevent")"
  fi
  check "list: a serial longer than 20 characters is cut to 20" 0 "serial ${long:0:20}  ${NODE[d]} " "$tarvonctl" list
  check "select it by those 20 characters" 0 'Settings word:' "$tarvonctl" -d "${long:0:20}" get
  remove d

  # An unplug while a command waits for its answer: the converter goes away
  # instead of answering the first I2C read.
  plug e --serial KVM-E --fault unplug:0x01 || return
  local case="an unplug while get waits for an answer"
  in_background "$run/get-e" "$tarvonctl" --trace get
  wait_for "$run/e.uhid" 'unplugged' 1 30 "$run/get-e.end"
  ends_after_unplug "$case" e 1000 "$went_away" "$run/get-e"
  remove e

  # An unplug while identify holds the converter open.
  plug f --serial KVM-F || return
  case="an unplug while identify holds the converter"
  in_background "$run/identify-f" "$tarvonctl" identify --seconds 6
  if wait_for "$run/f.sim" '^LED on$' 1 20 "$run/identify-f.end"; then
    sleep 0.5
    unplug f
    ends_after_unplug "$case" f 1000 "$went_away" "$run/identify-f"
  elif [ -e "$run/identify-f.end" ]; then
    ended_early "$case" "$run/identify-f" "the LED went on"
  else
    fail "$case" "the LED did not go on in $(bound 20) s" "$(cat "$run/identify-f")"
  fi
  remove f

  ember_on_hidraw

  # The device link's own tests, each converter plugged in through uhid and
  # reached through its hidraw node.
  CHECK_SECONDS=600 check "the device tests on hidraw" 0 '\[  PASSED  \]' \
    env TARVO_DEVICE_TESTS_ON_HIDRAW=1 "$TARVO_BUILD/tests/device/device_test"
  grep -E '^\[  (FAILED|SKIPPED) ' <<<"$OUT" | sed 's/^/kernel:   /'
  say "linux part took $((($(now_ms) - t0) / 1000)) s"
}

loader_of() {  # arch: the Wine loader that runs its programs
  if [ "$1" = i686 ]; then echo /usr/lib/wine/wine; else echo /usr/lib/wine/wine64; fi
}

# settled_on_all "SERIAL..." LOADER TARVONCTL: waits (at most 120 s, scaled) until
# SetupAPI lists every one; if it does not, CAUSE says what the last list showed.
CAUSE=""
settled_on_all() {
  local serials=$1 limit deadline serial missing rc
  shift
  limit=$(bound 120)
  deadline=$((EPOCHSECONDS + limit))
  while :; do
    missing=""
    timeout -k 5 "$(bound 60)" "$@" list > "$run/output" 2>&1 </dev/null
    rc=$?
    for serial in $serials; do
      grep -q " serial $serial " "$run/output" || missing+=" $serial"
    done
    [ -z "$missing" ] && [ "$rc" -eq 0 ] && return 0
    if [ "$EPOCHSECONDS" -ge "$deadline" ]; then
      CAUSE="not listed after $limit s:$missing (the last list ended with exit $rc)"
      return 1
    fi
    sleep 2
  done
}

# port_check ARCH LOADER TARVONCTL: the port `list` shows selects the converter
# with `port:`; with none shown (no USB port above it), `port:` selects none.
port_check() {
  local arch=$1 port
  shift
  timeout -k 5 60 "$@" --json list > "$run/output" 2>&1 </dev/null
  port=$(python3 -c 'import json, sys
for d in json.load(open(sys.argv[1]))["devices"]:
    if d.get("serial") == "KVM-WIN":
        print("null" if d.get("port") is None else "port:" + d["port"])' "$run/output" 2>&1)
  say "$arch: the port KVM-WIN is listed with: $port"
  case $port in
    null) check "$arch: port: names no converter on no USB port" nonzero 'no converter matches .port:' \
            "$@" -d 'port:PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(1)' get ;;
    port:?*) check "$arch: the listed port selects the converter" 0 'Settings word:' "$@" -d "$port" get ;;
    *) fail "$arch: list --json for the port" "no converter KVM-WIN, or not JSON" "$(cat "$run/output")" ;;
  esac
}

# dialog_on_hid ARCH LOADER DIR NAME WORD: TarvoNCtrl.exe (in DIR) opens the
# first converter listed, NAME, through SetupAPI and HID.DLL (its LED blinks),
# reads its word (WORD) into the lists and writes them back at Apply under the
# write-protect sequence; Exit, after the message box, ends it with the
# converter closed (its LED stops). DIR's dialog_driver.exe clicks, by window
# messages: keys sent through X go to whichever window has the focus, which on
# a loaded host is not always the dialog yet.
dialog_on_hid() {
  local arch=$1 loader=$2 dir=$3 sim=$run/$4.sim word=$5 on off protected before pid rc
  on=$(grep -c '^LED on$' "$sim")
  protected=$(grep -c '^Write protect set$' "$sim")
  off=$(grep -c '^LED off$' "$sim")
  before=$(($(wc -l < "$sim") + 1))
  timeout -k 5 "$(bound 480)" "$loader" "$dir/TarvoNCtrl.exe" > "$run/dialog-$arch" 2>&1 </dev/null &
  pid=$!
  if ! wait_for "$sim" '^LED on$' $((on + 1)) 120; then
    fail "$arch: the dialog opens the converter" "its LED was not turned on in $(bound 120) s" \
      "$(cat "$run/dialog-$arch"; tail -n +"$before" "$sim")"
  fi
  CHECK_SECONDS=150 check "$arch: the dialog shows with Apply enabled, and Apply is clicked" 0 'Apply clicked' \
    "$loader" "$dir/dialog_driver.exe" apply "$(bound 120)"
  if wait_for "$sim" '^Write protect set$' $((protected + 1)) 60; then
    in_order "$arch: the dialog's Apply writes the word it read, under the write-protect sequence" "$sim" \
      "$before" '^Write protect released$' "^Settings word written: $word\$" '^Write protect set$'
  else
    fail "$arch: the dialog's Apply" "nothing written in $(bound 60) s" "$(tail -n +"$before" "$sim")"
  fi
  CHECK_SECONDS=90 check "$arch: Exit ends the dialog, after its message box" 0 'the dialog is gone' \
    "$loader" "$dir/dialog_driver.exe" close "$(bound 60)"
  wait "$pid"
  rc=$?
  if [ "$rc" -ne 0 ]; then
    fail "$arch: the dialog ends with exit 0" "exit $rc" "$(cat "$run/dialog-$arch")"
  elif ! wait_for "$sim" '^LED off$' $((off + 1)) 10; then
    fail "$arch: the dialog closes the converter" "its LED still blinks" "$(tail -n +"$before" "$sim")"
  else
    say "ok: $arch: the dialog opened, read, wrote and closed the converter"
  fi
}

windows_part() {
  local t0 arch loader dir wine64=/usr/lib/wine/wine64 rc
  # Per build, why its cases cannot run: a step they all need did not happen.
  local -A broken=()
  t0=$(now_ms)
  # The prefix made on the host, if it was; what Wine writes to it goes to the overlay's tmpfs.
  export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEPREFIX=$TARVO_WINE_TEMPLATE
  # A display for the dialogs, there before Wine's desktop starts.
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$run/display" 2>/dev/null &
  local xvfb=$!
  wait_for "$run/display" '^[0-9]+$' 1 30 || { fail "Xvfb" "no display" ""; return; }
  export DISPLAY=":$(cat "$run/display")"
  # Windows programs run from the guest's tmpfs: run from the 9p share they fault.
  for arch in "${ARCHES[@]}"; do
    mkdir -p "$run/win/$arch"
    find "$TARVO_WINDOWS_BUILD/$arch" -name '*.exe' -path '*/tests/*' -exec cp {} "$run/win/$arch/" \;
    cp "$TARVO_WINDOWS_BUILD/$arch/cli/tarvonctl.exe" "$TARVO_WINDOWS_BUILD/$arch/app/win32/TarvoNCtrl.exe" "$run/win/$arch/"
  done
  # Every converter the part needs is plugged in before Wine starts: Wine 8's
  # bus driver, reading /dev/hidraw* itself, lists none that comes later (nor
  # one that comes back). One that answers (w), then for each build one that
  # is unplugged during a read (unplug-<arch>) and one during identify (w for
  # the first build, v for the second).
  plug w --serial KVM-WIN --settings 0x050499A9 || return
  for arch in "${ARCHES[@]}"; do
    plug "unplug-$arch" --serial "KVM-UNPLUG-$arch" --fault unplug:0x10 || return
  done
  plug v --serial KVM-WIN-IDENTIFY || return
  if [ -z "$TARVO_WINE_TEMPLATE" ]; then
    # A prefix with a 32-bit half is made here: making it runs 32-bit code,
    # which only the guest's kernel does.
    export WINEPREFIX=$run/wineprefix WINEARCH=win64
    timeout -k 5 "$(bound 600)" "$wine64" wineboot -i > "$run/wineboot" 2>&1 </dev/null
    rc=$?
    local value
    for value in "Enable SDL=0" "DisableUdevd=1"; do
      timeout -k 5 "$(bound 120)" "$wine64" reg add 'HKLM\System\CurrentControlSet\Services\winebus' \
        /v "${value%=*}" /t REG_DWORD /d "${value#*=}" /f >> "$run/wineboot" 2>&1 </dev/null
    done
    # wineboot returns while programs it started may still be writing the
    # prefix: they are waited for, not killed.
    timeout -k 5 "$(bound 300)" /usr/lib/wine/wineserver -w
    say "Wine prefix made after $((($(now_ms) - t0) / 1000)) s (wineboot exit $rc)"
    if [[ " ${ARCHES[*]} " == *" i686 "* ]] && [ ! -f "$WINEPREFIX/drive_c/windows/syswow64/kernel32.dll" ]; then
      fail "the Wine prefix's 32-bit half" "no syswow64/kernel32.dll (wineboot exit $rc)" "$(cat "$run/wineboot")"
      broken[i686]="the Wine prefix has no 32-bit half"
    fi
  fi
  /usr/lib/wine/wineserver -p
  timeout -k 5 "$(bound 300)" "$wine64" wineboot -r > "$run/wineboot" 2>&1 </dev/null
  rc=$?
  if [ "$rc" -ne 0 ]; then
    fail "Wine's boot" "wineboot -r: exit $rc" "$(cat "$run/wineboot")"
    for arch in "${ARCHES[@]}"; do broken[$arch]="Wine did not boot"; done
  else
    # Wine draws the windows' frames itself. Left managed, every window it
    # hides waits 2 s for a window manager that is not there, which doubles
    # the 32-bit dialog tests' time: the setting is read back.
    local x11='HKCU\Software\Wine\X11 Driver'
    timeout -k 5 "$(bound 120)" "$wine64" reg add "$x11" /v Managed /d N /f >> "$run/wineboot" 2>&1 </dev/null
    timeout -k 5 "$(bound 120)" "$wine64" reg query "$x11" /v Managed > "$run/managed" 2>&1 </dev/null
    if ! tr -d '\r' < "$run/managed" | grep -qE '^ *Managed +REG_SZ +N$'; then
      fail "Wine told there is no window manager" "Managed is not N in $x11" "$(cat "$run/wineboot" "$run/managed")"
    fi
  fi
  say "Wine up after $((($(now_ms) - t0) / 1000)) s"

  # The 32-bit build's tests, which Debian's own kernel can run; one of them
  # expects to find no converter, which is not so here.
  local exe
  for exe in "$run"/win/i686/*_test.exe; do
    [ -f "$exe" ] || continue
    [ "$(basename "$exe")" = kernel_windows_hid_test.exe ] && continue
    if [ -n "${broken[i686]:-}" ]; then
      skip "32-bit $(basename "$exe" .exe)" "${broken[i686]}"
      continue
    fi
    check "32-bit $(basename "$exe" .exe)" 0 '\[  PASSED  \]' \
      "$(loader_of i686)" "$exe" --gtest_filter=-WindowsEnumerate.TheDeviceListHoldsNoWineDevice
    # Its cases that took a second or more, to see where the time goes.
    grep -E '^\[ +(OK|FAILED) +\].*\(([0-9]{4,}) ms\)$' <<<"$OUT" | sed 's/^/kernel:   /'
  done

  local word=0x050499A9
  for arch in "${ARCHES[@]}"; do
    if [ -n "${broken[$arch]:-}" ]; then
      skip "$arch: tarvonctl.exe and the Windows transport on the converters" "${broken[$arch]}"
      continue
    fi
    loader=$(loader_of "$arch")
    dir=$run/win/$arch
    local exe_tool="$dir/tarvonctl.exe" before set_word
    # The bus driver finds the converters on its own time.
    if ! settled_on_all "KVM-WIN KVM-UNPLUG-$arch KVM-WIN-IDENTIFY" "$loader" "$exe_tool"; then
      fail "$arch: the converters listed through SetupAPI" "$CAUSE" "$(tr -d '\r' < "$run/output")"
      broken[$arch]="SetupAPI did not list the converters"
      skip "$arch: tarvonctl.exe and the Windows transport on the converters" "${broken[$arch]}"
      continue
    fi
    # Under TCG the first reports through a device Wine has just added can take
    # longer than a command's time-out: one exchange first, not checked.
    timeout -k 5 "$(bound 60)" "$loader" "$exe_tool" -d KVM-WIN info > "$run/output" 2>&1 </dev/null
    check "$arch: list through SetupAPI and HID.DLL" 0 \
      'serial KVM-WIN  (port [^ ]+  )?\\\\\?\\hid#vid_1209&pid_a017#[^ ]+  reports in 65, out 65 bytes' "$loader" "$exe_tool" list
    port_check "$arch" "$loader" "$exe_tool"
    check "$arch: get" 0 'Settings word: +0x[0-9A-F]{8}' "$loader" "$exe_tool" -d KVM-WIN get
    before=$(($(wc -l < "$run/w.sim") + 1))
    # Another source than the one the converter holds (DVI-D is 5), whichever builds ran before.
    local source=dvi-d held
    held=$(word_of "$OUT")
    [ -n "$held" ] && [ $(((held >> 16) & 0xFF)) -eq 5 ] && source=hdmi
    check "$arch: set" 0 'Succeeded to write settings\.' "$loader" "$exe_tool" -d KVM-WIN set "video-input-source=$source"
    set_word=$(grep -oE '0x[0-9A-F]{8}$' <<<"$OUT")
    if [ -n "$set_word" ]; then
      word=$set_word
      in_order "$arch: set: write protect released, the word written, write protect set, on the wire" "$run/w.sim" \
        "$before" '^Write protect released$' "^Settings word written: $word\$" '^Write protect set$'
      check "$arch: get after set" 0 "Settings word: +$word" "$loader" "$exe_tool" -d KVM-WIN get
    fi

    if [ "$arch" = x86_64 ] && [ -n "$set_word" ]; then
      # tarvonctl.exe under Wine and tarvonctl on Linux, on one converter at
      # once. Their locks do not see each other (Wine's bus driver opens the
      # node for every Windows program), so only the seqnos keep their answers
      # apart: no mismatch and no word nobody meant, though a write may land
      # inside the other's write protect sequence and fail.
      local -a wine_set=("$loader" "$exe_tool" --wait "$(bound 20)" -d KVM-WIN set video-input-source=dvi-d)
      local -a linux_set=("$tarvonctl" --wait "$(bound 20)" -d KVM-WIN set video-input-source=s-video)
      shared_loops "$arch: tarvonctl.exe and tarvonctl on one converter, 40 commands" w 20 \
        "$(with_source "$word" 5)|$(with_source "$word" 2)" lenient wine_set linux_set
      check "$arch: the word set back after them" 0 '' "$tarvonctl" -d KVM-WIN set "video-input-source=$source"
    fi

    check "$arch: the Windows transport on the converters" 0 '\[  PASSED  \] 5 tests' \
      env TARVO_KERNEL_SERIAL=KVM-WIN "TARVO_KERNEL_UNPLUG_SERIAL=KVM-UNPLUG-$arch" "$loader" "$dir/kernel_windows_hid_test.exe"
  done

  # The dialog opens the first converter SetupAPI lists (KVM-WIN comes before
  # KVM-WIN-IDENTIFY) and reads it at start: the word the last set left.
  for arch in "${ARCHES[@]}"; do
    if [ -n "${broken[$arch]:-}" ]; then
      skip "$arch: the dialog on the converter" "${broken[$arch]}"
      continue
    fi
    dialog_on_hid "$arch" "$(loader_of "$arch")" "$run/win/$arch" w "$word"
  done

  # An unplug while identify holds a converter, last: each build's converter
  # goes for good.
  local name=w serial=KVM-WIN case output
  for arch in "${ARCHES[@]}"; do
    case="$arch: an unplug while identify holds the converter"
    output=$run/identify-$arch
    if [ -n "${broken[$arch]:-}" ]; then
      skip "$case" "${broken[$arch]}"
    else
      in_background "$output" "$(loader_of "$arch")" "$run/win/$arch/tarvonctl.exe" -d "$serial" identify --seconds 6
      before=$(grep -c '^LED on$' "$run/$name.sim")
      if wait_for "$run/$name.sim" '^LED on$' $((before + 1)) 60 "$output.end"; then
        sleep 0.5
        unplug "$name"
        ends_after_unplug "$case" "$name" 1000 "$went_away" "$output"
      elif [ -e "$output.end" ]; then
        ended_early "$case" "$output" "the LED went on"
      else
        fail "$case" "the LED did not go on in $(bound 60) s" "$(cat "$output")"
      fi
    fi
    name=v serial=KVM-WIN-IDENTIFY
  done
  local all=(w v)
  for arch in "${ARCHES[@]}"; do all+=("unplug-$arch"); done
  remove "${all[@]}"
  /usr/lib/wine/wineserver -k
  kill "$xvfb" 2>/dev/null
  say "windows part took $((($(now_ms) - t0) / 1000)) s"
}

say "guest up: $(uname -r), $(nproc) CPUs, $(($(cut -d. -f1 /proc/uptime))) s after boot"
# The guest's speed, once: forty starts of a small program, what most steps are
# made of, against the 30 ms each that one takes when this stage has an idle
# 2-core host to itself.
START_MS=30
t=$(now_ms)
for _ in {1..40}; do /bin/true; done
per=$((($(now_ms) - t) * 10 / 40))
SLOW=$((per * 10 / START_MS))
[ "$SLOW" -lt 100 ] && SLOW=100
[ "$SLOW" -gt 1000 ] && SLOW=1000
say "guest speed: $((per / 10)).$((per % 10)) ms a program start; every bound x$((SLOW / 100)).$((SLOW % 100 / 10))"
# "windows" is the 64-bit build, "windows-i686" the 32-bit one.
ARCHES=()
for part in $TARVO_PARTS; do
  case $part in
    linux) ;;
    windows) ARCHES+=(x86_64) ;;
    windows-i686) ARCHES+=(i686) ;;
    *) say "no such part: $part"; exit 1 ;;
  esac
done
[[ " $TARVO_PARTS " == *" linux "* ]] && linux_part
[ ${#ARCHES[@]} -gt 0 ] && windows_part
if [ ${#skipped[@]} -gt 0 ]; then
  say "${#skipped[@]} not run, as a step before them failed:"
  printf 'kernel:   %s\n' "${skipped[@]}"
fi
if [ ${#failed[@]} -gt 0 ]; then
  say "${#failed[@]} failed:"
  printf 'kernel:   %s\n' "${failed[@]}"
  exit 1
fi
exit 0
