#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# A service (the Ember+ provider or the NMOS node) under its unit's own
# restrictions, where no systemd runs to apply them: a virtual converter is
# served by the service's user (its socket is that user's, as one the service
# may reach), and the unit's ExecStart (with the built program) runs as an
# unprivileged user and group standing in for the unit's, with no capabilities, no new privileges, the unit's system-call
# filter, address families and W^X, its own IPC, a /dev that holds only the
# pseudo-devices and a private /dev/shm (DevicePolicy=closed, no converter node
# here), a private /tmp, /home and /root hidden, everything else read only and a
# /proc that shows only its own processes. A consumer must walk the provider
# and set a value that reaches the converter; a controller must find the
# converter in the node's Node API and read its settings word over IS-12. Either
# must stop cleanly on SIGTERM.
#   usage: sandbox_unit.sh UNIT TARVONCTL PROGRAM (tarvo-ember or tarvo-nmos)
# Memory and task limits need a systemd: systemd-analyze verify checks them.
# Skips (exit 77) without root, unshare, setpriv, systemd-analyze or python3-seccomp.
set -euo pipefail
unit=$(realpath "$1")
tool=$(realpath "$2")
provider=$(realpath "$3")
name=$(basename "$provider")
options=$(tr a-z- A-Z_ <<<"$name")_OPTIONS
here=$(cd "$(dirname "$0")" && pwd)
helper=$here/../cli/seccomp_exec.py

source "$here/../cli/sandbox_common.sh"
sandbox_possible "its namespaces and to change user" --mount --ipc --uts --pid

unit_has "User=$name" "Group=$name" 'CapabilityBoundingSet=' 'NoNewPrivileges=yes' \
  'ProtectSystem=strict' 'ProtectHome=yes' 'PrivateTmp=yes' 'PrivateIPC=yes' 'ProtectHostname=yes' \
  'ProtectProc=invisible' 'DevicePolicy=closed' 'DeviceAllow=char-hidraw rw' 'TemporaryFileSystem=/dev/shm' \
  'SystemCallFilter=@system-service' 'MemoryDenyWriteExecute=yes'
grep -q "^ExecStart=[^ ]*/$name \\\$$options\$" "$unit" || { echo "FAILED: unexpected ExecStart in $unit"; exit 1; }

# The service's user: a uid and gid that no account has here.
id=64123
while getent passwd "$id" >/dev/null || getent group "$id" >/dev/null; do id=$((id + 1)); done
as_user=(setpriv --reuid="$id" --regid="$id" --clear-groups)

work=$(mktemp -d)
sim= served=
# unshare waits out SIGTERM: its child, the sandbox's first process, is the one to stop.
stop_sandbox() {
  local child
  child=$(pgrep -P "$1" || true)
  [ -z "$child" ] || kill -TERM "$child"
}
cleanup() {
  if [ -n "$served" ]; then stop_sandbox "$served"; wait "$served" 2>/dev/null; fi
  if [ -n "$sim" ]; then kill "$sim" 2>/dev/null && wait "$sim" 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT
chmod 755 "$work"
cp "$provider" "$work/$name"
mkdir "$work/converter"
chown "$id:$id" "$work/converter"
timeout 120 "${as_user[@]}" "$tool" simulate --socket "$work/converter/n3a.sock" --serial SANDBOX1 >"$work/sim.log" 2>&1 &
sim=$!
for _ in $(seq 100); do [ -S "$work/converter/n3a.sock" ] && break; sleep 0.05; done
[ -S "$work/converter/n3a.sock" ] || { echo "FAILED: the virtual converter did not start"; cat "$work/sim.log"; exit 1; }
chmod -R go-w "$work"

# Runs a command in the sandbox; the work folder is at /srv/unit inside.
# DevicePolicy=closed with no converter node: the pseudo-devices; and a
# /dev/shm of its own. ProtectProc=invisible, in this process namespace.
sandboxed() {
  exec unshare --mount --ipc --uts --pid --fork --propagation private \
    env WORK="$work" UNIT="$unit" HELPER="$helper" PYTHON="$python" \
    DEVICES="null zero full random urandom" SHM=1 PROC=hidepid=invisible ID="$id" \
    bash -c "$make_sandbox" sandbox "$@"
}

sandbox_is_closed "$id"

# The service's own start (a free port, polls often), as systemd runs it; the
# node registers with a registry that refuses it rather than query the network.
args=(--port 0 --interval 500)
[ "$name" != tarvo-nmos ] || args+=(--registry http://127.0.0.1:9)
(TARVO_VIRTUAL_DEVICES=/srv/unit/converter/n3a.sock sandboxed "/srv/unit/$name" "${args[@]}") \
  >"$work/provider.log" 2>&1 &
served=$!
port=
for _ in $(seq 200); do
  port=$(sed -n 's/.* port \([0-9]*\)[;( ].*/\1/p' "$work/provider.log")
  [ -n "$port" ] && break
  kill -0 "$served" 2>/dev/null || break
  sleep 0.05
done

# A field of tarvonctl's reading: the video input's row, or the settings word (value).
read_converter() {
  TARVO_VIRTUAL_DEVICES="$work/converter/n3a.sock" TARVO_VIRTUAL_OTHER_USERS="$work/converter/n3a.sock" timeout 30 "$tool" -d "path:$work/converter/n3a.sock" --json get |
    "$python" -c '
import json, sys
reading = json.load(sys.stdin)
print(reading["value"] if sys.argv[1] == "value" else
      next(s["row"] for s in reading["settings"] if s["name"] == "video-input-source"))' "$1"
}
row() { read_converter row; }
if [ -z "$port" ]; then
  fail "$name did not start listening"
elif [ "$name" = tarvo-nmos ]; then
  word=$(timeout 60 "$python" "$here/../nmos/probe.py" "$port" SANDBOX1 2>&1) || fail "a controller was not served: $word"
  want=$(read_converter value)
  [ "$word" = "$want" ] || fail "the node read the settings word $word, tarvonctl $want"
else
  # Its video input (1.1.10), to an entry the converter does not hold.
  before=$(row)
  want=$(((before + 1) % 9))
  out=$(timeout 60 "$python" "$here/probe.py" "$port" SANDBOX1 1.1.10 "$want" 2>&1) ||
    fail "a consumer was not served: $out"
  after=$(row)
  [ "$after" = "$want" ] || fail "the converter's video input is row $after (before: $before), not the $want set"
fi
# SIGTERM, as systemctl stop sends it.
if kill -0 "$served" 2>/dev/null; then
  stop_sandbox "$served"
  rc=0
  wait "$served" || rc=$?
  served=
  [ "$rc" -eq 0 ] || fail "$name exited $rc on SIGTERM"
else
  rc=0
  wait "$served" || rc=$?
  served=
  fail "$name ended by itself (exit $rc)"
fi
# A call the filter refuses shows as EPERM in the log.
! grep -qiE 'not permitted|bad system call' "$work/provider.log" || fail "the filter refused $name a call"

if [ "$failed" -ne 0 ]; then
  echo "--- $name's log"
  cat "$work/provider.log"
  exit 1
fi
echo "ok: $name served $work's virtual converter under the unit's restrictions"
