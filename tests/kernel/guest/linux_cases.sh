# SPDX-License-Identifier: GPL-3.0-or-later
# The Linux part's cases, sourced by guest.sh: tarvonctl on the real hidraw
# nodes, the Ember+ provider (ember_cases.sh) and the device link's own tests
# on hidraw. The groups run in this order and share the converters: NODE[a] is
# converter a's node, WORD the settings word `set` wrote to it. A group that
# cannot plug in its converter returns non-zero, and the part stops there.

# list, info, get, set, save and load on converter a.
one_converter() {
  local a=${NODE[a]} before
  check "list: the node, the serial, the lengths from the real descriptor" 0 \
    "^0: Tarvo N3 A  serial KVM-A  $a  reports in 65, out 65 bytes\$" "$tarvonctl" list
  check "list --json" 0 '"input_report_length": ?65' "$tarvonctl" --json list
  # On uhid there is no USB device above the node: no port to show or select by.
  check "list --json: no port for a converter on no USB port" 0 '"port": ?null' "$tarvonctl" --json list
  check "port: names no converter on no USB port" nonzero 'no converter matches .port:1-1.' \
    "$tarvonctl" -d port:1-1 get
  check "info" 0 'Firmware Version: 1\.2\.3 \(uCOM: 1\.2\.3\)' "$tarvonctl" info
  check "get" 0 'Settings word: +0x050499A9' "$tarvonctl" get

  before=$(next_line a)
  check "set" 0 'Succeeded to write settings\.' "$tarvonctl" set video-input-source=dvi-d
  WORD=$(grep -oE '0x[0-9A-F]{8}$' <<<"$OUT")
  written_under_protect "set: write protect released, the word written, write protect set, on the wire" a \
    "$before" "$WORD"
  check "get after set" 0 "Settings word: +$WORD" "$tarvonctl" -d "$a" get

  check "save" 0 '' "$tarvonctl" save "$run/preset.json"
  check "set another value" 0 'Succeeded' "$tarvonctl" set setup-level=0ire
  check "load the saved preset" 0 'Succeeded' "$tarvonctl" load "$run/preset.json"
  check "get after load: the saved word" 0 "Settings word: +$WORD" "$tarvonctl" get
}

# Three programs on converter a side by side; its preset back on after them.
shared_use() {
  # Two loops of set and one of info: each command does its work or says the
  # converter is in use.
  local -a shared_dvi=("$tarvonctl" --wait "$(bound 20)" -d KVM-A set video-input-source=dvi-d)
  local -a shared_sv=("$tarvonctl" --wait "$(bound 20)" -d KVM-A set video-input-source=s-video)
  local -a shared_info=("$tarvonctl" --wait "$(bound 20)" -d KVM-A info)
  [ -n "$WORD" ] && shared_loops "three programs on one converter, 42 commands" a 14 \
    "$(with_source "$WORD" 5)|$(with_source "$WORD" 2)" strict shared_dvi shared_sv shared_info
  check "the saved preset back on after them" 0 '' "$tarvonctl" -d KVM-A load "$run/preset.json"
}

# A user the node is not given to: listed, not opened.
unprivileged_user() {
  local a=${NODE[a]}
  # devtmpfs makes the node root's alone (0600) when no udev rule says otherwise.
  check "list as a user who may not open the node" 0 "serial KVM-A  $a" \
    setpriv --reuid=65534 --regid=65534 --clear-groups "$tarvonctl" list
  check "info as that user: the log names the node and the cause" 5 \
    "cannot open $a: Permission denied" setpriv --reuid=65534 --regid=65534 --clear-groups "$tarvonctl" --log info
}

# Converters a and b read at once.
two_converters() {
  local b=${NODE[b]} pa pb ra rb
  check "list: two converters" 0 "^1: Tarvo N3 A  serial KVM-B  $b  reports in 65, out 65 bytes\$" "$tarvonctl" list
  # Both at once, each from a process of its own.
  "$tarvonctl" -d KVM-A get > "$run/get-a" 2>&1 & pa=$!
  "$tarvonctl" -d KVM-B get > "$run/get-b" 2>&1 & pb=$!
  wait "$pa"; ra=$?
  wait "$pb"; rb=$?
  if [ "$ra" -eq 0 ] && [ "$rb" -eq 0 ] && grep -q "Settings word: *$WORD" "$run/get-a" &&
    grep -q 'Settings word: *0x0505D9A9' "$run/get-b"; then
    say "ok: two converters read at once"
  else
    fail "two converters read at once" "exit $ra and $rb" "$(cat "$run/get-a" "$run/get-b")"
  fi
}

# The node a converter leaves, taken by the next one; the first back elsewhere.
node_reuse() {
  local a=${NODE[a]} b=${NODE[b]}
  unplug a || fail "unplug a" "no unplug" ""
  check "list after an unplug" 0 "^0: Tarvo N3 A  serial KVM-B  $b " "$tarvonctl" list
  plug c --serial KVM-C --settings 0x000440FF || return
  replug a || fail "replug a" "not plugged in again" "$(cat "$run/a.uhid")"
  say "a was on $a, then on ${NODE[a]}; c took ${NODE[c]}"
  if [ "${NODE[c]}" != "$a" ] || [ "${NODE[a]}" = "$a" ]; then
    fail "a converter back under another node" "c on ${NODE[c]}, a on ${NODE[a]} (was $a)" "$(ls -l /dev/hidraw*)"
  fi
  check "the converter that came back, by serial" 0 "Settings word: +$WORD" "$tarvonctl" -d KVM-A get
  check "the converter that came back, at its new node" 0 "serial KVM-A  ${NODE[a]} " "$tarvonctl" list
  check "the old node reaches the new converter" 0 'Settings word: +0x000440FF' "$tarvonctl" -d "$a" get
  remove a b c
}

# A serial longer than the 20 characters the tool keeps.
long_serial() {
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
}

# Unplugs while a command waits for an answer, and while identify holds the converter.
unplug_while_waiting() {
  # The converter goes away instead of answering the first I2C read.
  plug e --serial KVM-E --fault unplug:0x01 || return
  local case="an unplug while get waits for an answer"
  in_background "$run/get-e" "$tarvonctl" --trace get
  wait_for "$run/e.uhid" 'unplugged' 1 30 "$run/get-e.end"
  ends_after_unplug "$case" e 1000 "$went_away" "$run/get-e"
  remove e

  # An unplug while identify holds the converter open.
  plug f --serial KVM-F || return
  case="an unplug while identify holds the converter"
  unplug_while_identify "$case" f 20 "$run/identify-f" "$tarvonctl" identify --seconds 6
  remove f
}

# The device link's own tests, each converter plugged in through uhid.
device_tests_on_hidraw() {
  CHECK_SECONDS=600 check "the device tests on hidraw" 0 '\[  PASSED  \]' \
    env TARVO_DEVICE_TESTS_ON_HIDRAW=1 "$TARVO_BUILD/tests/device/device_test"
  grep -E '^\[  (FAILED|SKIPPED) ' <<<"$OUT" | sed 's/^/kernel:   /'
}

linux_part() {
  local t0
  t0=$(now_ms)
  WORD=""
  plug a --serial KVM-A --settings 0x050499A9 || return
  one_converter
  shared_use
  unprivileged_user
  plug b --serial KVM-B --settings 0x0505D9A9 || return
  two_converters
  node_reuse || return
  long_serial || return
  unplug_while_waiting || return
  ember_on_hidraw
  device_tests_on_hidraw
  say "linux part took $((($(now_ms) - t0) / 1000)) s"
}
