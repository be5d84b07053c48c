# serve_converters TARVONCTL DIR SERIAL...: one "tarvonctl simulate" per serial
# number on DIR/SERIAL.sock, each waited for until it serves, all named in
# TARVO_VIRTUAL_DEVICES in that order. stop_converters ends them.
simulators=()
serve_converters() {
  local tool=$1 dir=$2 serial paths=""
  shift 2
  for serial in "$@"; do
    "$tool" simulate --socket "$dir/$serial.sock" --serial "$serial" >"$dir/$serial.log" 2>&1 &
    simulators+=($!)
    paths+=${paths:+:}$dir/$serial.sock
  done
  for serial in "$@"; do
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
}
