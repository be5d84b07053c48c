# SPDX-License-Identifier: GPL-3.0-or-later
# The Windows part's cases, sourced by guest.sh: for each Windows build (ARCHES)
# under Wine (wine.sh), the 32-bit build's own tests, tarvonctl.exe through
# SetupAPI and HID.DLL, the Windows transport's tests, the dialog, and an
# unplug while identify holds a converter.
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
  local arch=$1 loader=$2 dir=$3 name=$4 sim=$run/$4.sim word=$5 on off protected before pid rc
  on=$(grep -c '^LED on$' "$sim")
  protected=$(grep -c '^Write protect set$' "$sim")
  off=$(grep -c '^LED off$' "$sim")
  before=$(next_line "$name")
  timeout -k 5 "$(bound 480)" "$loader" "$dir/TarvoNCtrl.exe" > "$run/dialog-$arch" 2>&1 </dev/null &
  pid=$!
  if ! wait_for "$sim" '^LED on$' $((on + 1)) 120; then
    fail "$arch: the dialog opens the converter" "its LED was not turned on in $(bound 120) s" \
      "$(cat "$run/dialog-$arch"; tail -n +"$before" "$sim")"
  fi
  CHECK_SECONDS=150 check "$arch: the dialog shows with Apply enabled, and Apply is clicked" 0 'Apply clicked' \
    "$loader" "$dir/dialog_driver.exe" apply "$(bound 120)"
  if wait_for "$sim" '^Write protect set$' $((protected + 1)) 60; then
    written_under_protect "$arch: the dialog's Apply writes the word it read, under the write-protect sequence" \
      "$name" "$before" "$word"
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
  local t0 arch loader dir
  t0=$(now_ms)
  wine_display || return
  wine_programs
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
  wine_up "$t0"

  # The 32-bit build's tests, which Debian's own kernel can run; one of them
  # expects to find no converter, which is not so here.
  local exe
  for exe in "$run"/win/i686/*_test.exe; do
    [ -f "$exe" ] || continue
    [ "$(basename "$exe")" = kernel_windows_hid_test.exe ] && continue
    runnable i686 "32-bit $(basename "$exe" .exe)" || continue
    check "32-bit $(basename "$exe" .exe)" 0 '\[  PASSED  \]' \
      "$(loader_of i686)" "$exe" --gtest_filter=-WindowsEnumerate.TheDeviceListHoldsNoWineDevice
    # Its cases that took a second or more, to see where the time goes.
    grep -E '^\[ +(OK|FAILED) +\].*\(([0-9]{4,}) ms\)$' <<<"$OUT" | sed 's/^/kernel:   /'
  done

  local word=0x050499A9
  for arch in "${ARCHES[@]}"; do
    runnable "$arch" "$arch: tarvonctl.exe and the Windows transport on the converters" || continue
    loader=$(loader_of "$arch")
    dir=$run/win/$arch
    local exe_tool="$dir/tarvonctl.exe" before set_word
    # The bus driver finds the converters on its own time.
    if ! settled_on_all "KVM-WIN KVM-UNPLUG-$arch KVM-WIN-IDENTIFY" "$loader" "$exe_tool"; then
      fail "$arch: the converters listed through SetupAPI" "$CAUSE" "$(tr -d '\r' < "$run/output")"
      BROKEN[$arch]="SetupAPI did not list the converters"
      runnable "$arch" "$arch: tarvonctl.exe and the Windows transport on the converters"
      continue
    fi
    # Under TCG the first reports through a device Wine has just added can take
    # longer than a command's time-out: one exchange first, not checked.
    timeout -k 5 "$(bound 60)" "$loader" "$exe_tool" -d KVM-WIN info > "$run/output" 2>&1 </dev/null
    check "$arch: list through SetupAPI and HID.DLL" 0 \
      'serial KVM-WIN  (port [^ ]+  )?\\\\\?\\hid#vid_1209&pid_a017#[^ ]+  reports in 65, out 65 bytes' "$loader" "$exe_tool" list
    port_check "$arch" "$loader" "$exe_tool"
    check "$arch: get" 0 'Settings word: +0x[0-9A-F]{8}' "$loader" "$exe_tool" -d KVM-WIN get
    before=$(next_line w)
    # Another source than the one the converter holds (DVI-D is 5), whichever builds ran before.
    local source=dvi-d held
    held=$(word_of "$OUT")
    [ -n "$held" ] && [ $(((held >> 16) & 0xFF)) -eq 5 ] && source=hdmi
    check "$arch: set" 0 'Succeeded to write settings\.' "$loader" "$exe_tool" -d KVM-WIN set "video-input-source=$source"
    set_word=$(grep -oE '0x[0-9A-F]{8}$' <<<"$OUT")
    if [ -n "$set_word" ]; then
      word=$set_word
      written_under_protect "$arch: set: write protect released, the word written, write protect set, on the wire" w \
        "$before" "$word"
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
    runnable "$arch" "$arch: the dialog on the converter" || continue
    dialog_on_hid "$arch" "$(loader_of "$arch")" "$run/win/$arch" w "$word"
  done

  # An unplug while identify holds a converter, last: each build's converter
  # goes for good.
  local name=w serial=KVM-WIN case
  for arch in "${ARCHES[@]}"; do
    case="$arch: an unplug while identify holds the converter"
    runnable "$arch" "$case" &&
      unplug_while_identify "$case" "$name" 60 "$run/identify-$arch" \
        "$(loader_of "$arch")" "$run/win/$arch/tarvonctl.exe" -d "$serial" identify --seconds 6
    name=v serial=KVM-WIN-IDENTIFY
  done
  local all=(w v)
  for arch in "${ARCHES[@]}"; do all+=("unplug-$arch"); done
  remove "${all[@]}"
  wine_down
  say "windows part took $((($(now_ms) - t0) / 1000)) s"
}
