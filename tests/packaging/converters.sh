# SPDX-License-Identifier: GPL-3.0-or-later
# serve_converters TARVONCTL DIR SERIAL[@PORT]...: one "tarvonctl simulate" per
# serial number on DIR/SERIAL.sock, plugged into PORT if given, each waited for
# until it serves, all named in TARVO_VIRTUAL_DEVICES in that order.
# stop_converters ends them.
simulators=()
serve_converters() {
  local tool=$1 dir=$2 converter serial paths="" port
  shift 2
  for converter in "$@"; do
    serial=${converter%%@*}
    port=()
    [ "$converter" = "$serial" ] || port=(--port "${converter#*@}")
    "$tool" simulate --socket "$dir/$serial.sock" --serial "$serial" "${port[@]}" >"$dir/$serial.log" 2>&1 &
    simulators+=($!)
    paths+=${paths:+:}$dir/$serial.sock
  done
  for converter in "$@"; do
    serial=${converter%%@*}
    for _ in $(seq 100); do
      grep -q Serving "$dir/$serial.log" && break
      sleep 0.1
    done
  done
  export TARVO_VIRTUAL_DEVICES=$paths
}
stop_converters() {
  [ ${#simulators[@]} -eq 0 ] || kill "${simulators[@]}" 2>/dev/null
  wait 2>/dev/null
  simulators=()
}
