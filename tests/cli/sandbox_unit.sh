#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The hot-plug unit's command under the unit's own restrictions, where no
# systemd runs to apply them: a virtual converter is served, and the unit's
# ExecStart (with the built tarvonctl, the converter's socket for /dev/%I and a
# preset folder for /etc/tarvonctl) runs as root with no capabilities, no new
# privileges, the unit's system-call filter, address families and W^X, a
# private /tmp, /home and /root hidden, everything else read only, a /proc that
# shows only its own processes, and no network. It must load the preset; and
# the same sandbox must refuse a write outside it.
#   usage: sandbox_unit.sh UNIT TARVONCTL [NODE]
# With NODE (a converter's /dev/hidrawN, as on a kernel with /dev/uhid) the
# command opens that node instead, in a /dev that holds only it and the
# pseudo-devices, as DevicePolicy=closed leaves it.
# Skips (exit 77) without root, unshare, setpriv, systemd-analyze or python3-seccomp.
set -euo pipefail
unit=$(realpath "$1")
tool=$(realpath "$2")
node=${3:-}
here=$(cd "$(dirname "$0")" && pwd)

source "$here/sandbox_common.sh"
sandbox_possible "its namespaces" --mount --net --ipc --uts --pid

unit_has 'CapabilityBoundingSet=' 'NoNewPrivileges=yes' 'ProtectSystem=strict' 'ProtectHome=yes' \
  'PrivateTmp=yes' 'PrivateNetwork=yes' 'PrivateIPC=yes' 'ProtectHostname=yes' 'ProcSubset=pid' \
  'ProtectProc=invisible' 'SystemCallFilter=@system-service' 'MemoryDenyWriteExecute=yes'
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
case $exec_start in
  */tarvonctl\ --wait\ 30\ -d\ path:/dev/%I\ load\ --dir\ /etc/tarvonctl) ;;
  *) echo "FAILED: unexpected ExecStart: $exec_start"; exit 1 ;;
esac

work=$(mktemp -d)
sim=
cleanup() {
  [ -n "$sim" ] && kill "$sim" 2>/dev/null && wait "$sim" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
mkdir "$work/presets"
cp "$tool" "$work/tarvonctl"
preset='{"Video Input Source": "DVI-D", "Noise Reduction": "OFF"}'
if [ -n "$node" ]; then
  [ -c "$node" ] || { echo "FAILED: $node is not a device node"; exit 1; }
  printf '%s\n' "$preset" >"$work/presets/default.json"
  converter=$node
  inside=$node
  outside=(env)
else
  # By its serial number, as the unit's folder names a converter's own preset.
  printf '%s\n' "$preset" >"$work/presets/SANDBOX1.json"
  timeout 120 "$tool" simulate --socket "$work/n3a.sock" --serial SANDBOX1 >"$work/sim.log" 2>&1 &
  sim=$!
  for _ in $(seq 100); do [ -S "$work/n3a.sock" ] && break; sleep 0.05; done
  [ -S "$work/n3a.sock" ] || { echo "FAILED: the virtual converter did not start"; cat "$work/sim.log"; exit 1; }
  converter=$work/n3a.sock
  inside=/srv/unit/n3a.sock
  outside=(env "TARVO_VIRTUAL_DEVICES=$converter")
fi
chmod -R go-w "$work"

# Runs a command in the sandbox; the work folder is at /srv/unit inside.
# DevicePolicy=closed, DeviceAllow=NODE: with NODE, nothing else to open in
# /dev. ProtectProc=invisible, ProcSubset=pid, in this process namespace.
sandboxed() {
  timeout 60 unshare --mount --net --ipc --uts --pid --fork --propagation private \
    env WORK="$work" UNIT="$unit" HELPER="$here/seccomp_exec.py" PYTHON="$python" \
    DEVICES="${node:+null zero full random urandom ${node#/dev/}}" PROC=hidepid=invisible,subset=pid ID= \
    bash -c "$make_sandbox" sandbox "$@"
}

sandbox_is_closed
# setpriority() is one of @resources, which the unit denies (nice warns and runs the command all the same).
out=$(sandboxed /usr/bin/nice -n 1 /bin/true 2>&1) || true
grep -q 'cannot set niceness: Operation not permitted' <<<"$out" || fail "the filter let nice change a priority: $out"

# What the converter holds of the preset's two settings.
held() {
  "${outside[@]}" timeout 30 "$tool" -d "path:$converter" --json get | "$python" -c '
import json, sys
held = dict((s["label"], s["entry"]) for s in json.load(sys.stdin)["settings"])
print("%s, %s" % (held["Video Input Source"], held["Noise Reduction"]))'
}
before=$(held)
[ "$before" != "DVI-D, OFF" ] || fail "the converter holds the preset already"

# The unit's command, as systemd would start it for this converter.
command=${exec_start//\/dev\/%I/$inside}
command=${command/--dir \/etc\/tarvonctl/--dir \/srv\/unit\/presets}
read -r -a argv <<<"$command"
argv[0]=/srv/unit/tarvonctl
out=$(TARVO_VIRTUAL_DEVICES=/srv/unit/n3a.sock sandboxed "${argv[@]}" 2>&1) ||
  fail "the unit's command failed in the sandbox: $out"
after=$(held)
[ "$after" = "DVI-D, OFF" ] || fail "the converter holds \"$after\" (before: \"$before\"), not the preset, after: $out"

# A folder with nothing for this converter (another's preset, or one under a
# name the unit does not look for), or a broken preset: the converter is left
# as it is, the command says in one line what it looked for, and the unit
# counts that exit as done (SuccessExitStatus), not failed at every plug.
success=" 0 $(sed -n 's/^SuccessExitStatus=//p' "$unit" | tr '\n' ' ') "
for folder in other broken; do
  rm -f "$work/presets/"*.json
  if [ "$folder" = other ]; then
    printf '%s\n' "$preset" >"$work/presets/house.json"
    want="no preset for this converter: none of"
  else
    : >"$work/presets/default.json"
    [ -n "$node" ] || : >"$work/presets/SANDBOX1.json"
    want="is not valid JSON"
  fi
  rc=0
  out=$(TARVO_VIRTUAL_DEVICES=/srv/unit/n3a.sock sandboxed "${argv[@]}" 2>&1) || rc=$?
  [[ "$success" == *" $rc "* ]] || fail "$folder: the unit's command exited $rc, which the unit counts as failed: $out"
  [ "$(grep -c . <<<"$out")" -eq 1 ] && grep -q "$want" <<<"$out" ||
    fail "$folder: not one line saying \"$want\": $out"
  [ "$(held)" = "$after" ] || fail "$folder: the converter's settings changed"
done
printf '%s\n' "$preset" >"$work/presets/default.json"

# And the sandbox holds: the preset folder cannot be written, the converter
# cannot be saved anywhere but the private /tmp.
if out=$(TARVO_VIRTUAL_DEVICES=/srv/unit/n3a.sock sandboxed /srv/unit/tarvonctl -d "path:$inside" \
    save /srv/unit/presets/new.json 2>&1); then
  fail "a save into the read-only preset folder succeeded"
fi
[ ! -e "$work/presets/new.json" ] || fail "the sandbox wrote $work/presets/new.json"
out=$(TARVO_VIRTUAL_DEVICES=/srv/unit/n3a.sock sandboxed /srv/unit/tarvonctl -d "path:$inside" \
  save /tmp/x.json 2>&1) || fail "a save into the private /tmp failed: $out"

[ "$failed" -eq 0 ] && echo "ok: the unit's command loaded the preset onto $converter under the unit's restrictions"
exit "$failed"
