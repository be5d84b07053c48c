#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# AMWA's NMOS Testing Tool against tarvo-nmos serving three virtual converters:
# IS-04-01 (Node API and registration, the node finding the tool's mock
# registries by mDNS through an Avahi daemon of the namespace's own, with the
# tool's "timeout" registry really timing out), IS-04-03 (the node announcing
# itself for peer-to-peer use while no registry holds it) and
# IS-12-01 (control and the device model) and IS-14-01 (device configuration:
# backup and restore over HTTP), each plain and with the tests that change
# values; then over TLS (the tool's ENABLE_HTTPS,
# its CA and certificates): BCP-003-01 (testssl.sh: versions, suites,
# certificates), IS-04-01 (registering with the mocks over HTTPS, their
# certificates checked) and IS-12-01. Over TLS each side is reached by the
# name its certificate carries, so those runs see an /etc/hosts of their own
# (a private mount namespace) that gives the names 127.0.0.1. The node listens as a facility runs it, on
# a wildcard: 0.0.0.0 for IS-04-01, :: (both families, so each device also has an
# IPv6 control href) for IS-12-01. The tool itself cannot be pointed at an IPv6
# address (it writes --host into its URLs unbracketed, and IS-04-01 test_20 does
# the same with an IPv6 api.endpoints host); tests/nmos/hrefs_test.py covers the
# node over IPv6. Everything runs inside a loopback-only network namespace, since the
# tool advertises mock registries by mDNS. Any failure or warning fails the stage.
#   bash scripts/nmos.sh [build dir]   the Linux build (build/test); its programs built when missing
#   TARVO_NMOS_ONLY=is-14              only the runs whose names begin so
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
shared=${TARVO_SHARED:-$root/../shared}
nmos=$shared/nmos
if [ ! -x "$nmos/netns-lo.sh" ] || [ ! -d "$nmos/nmos-testing" ]; then
  echo "nmos: skipped: the NMOS Testing Tool is not at $nmos (it lives beside the repository, in ../shared/nmos)"
  exit 0
fi
bash scripts/deps.sh nmos
if ! unshare --net true 2>/dev/null; then
  echo "nmos: cannot run: the NMOS Testing Tool runs in a network namespace of its own (it advertises mock registries by mDNS), and only root may make one: run the test command as root (sudo ./scripts/test.sh)" >&2
  exit 1
fi
source scripts/lib/builds.sh
build=$(built "${1:-${BUILD_DIR:-build/test}}" "$test_build_stage")
cmake --build "$build" --target tarvo-nmos tarvonctl -j"$(nproc)" >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$nmos/nmos-testing" "$work/tool"
chmod -R u+w "$work/tool"
cp "$nmos/UserConfig.py" "$work/tool/nmostesting/"
# The runs over TLS switch the tool's HTTPS on; BCP-003-01 runs Debian's testssl.sh from the tool's folder.
cat >> "$work/tool/nmostesting/UserConfig.py" <<'PY'

CONFIG.ENABLE_HTTPS = os.environ.get("TARVO_NMOS_HTTPS", "0") == "1"
PY
mkdir -p "$work/tool/testssl"
ln -s /usr/bin/testssl "$work/tool/testssl/testssl.sh"

# One run: converters, the node, the tool; the tool's exit code (0 all passed, 1 a warning, 2 a failure).
cat > "$work/bus.conf" <<BUS
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$work/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
BUS
cat > "$work/avahi-daemon.conf" <<'CONF'
[server]
host-name=tarvo-nmos-test
allow-interfaces=lo
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
CONF
cat > "$work/run.sh" <<'INNER'
#!/bin/sh
set -u
# A mount namespace too: the Avahi daemon keeps its pid file at a fixed path, which a
# daemon of the host's may hold, and the runs over TLS bind an /etc/hosts of their own.
if [ -z "${TARVO_OWN_MOUNTS:-}" ]; then
  TARVO_OWN_MOUNTS=1 exec unshare --mount --propagation private "$0" "$@"
fi
build=$1; work=$2; name=$3; listen=$4; shift 4
# :: also serves 127.0.0.1; where the namespace has no IPv6, the IPv4 wildcard.
if [ "$listen" = :: ] && ! ip -6 addr show dev lo 2>/dev/null | grep -q '::1/'; then
  listen=0.0.0.0
fi
dir=$(mktemp -d "$work/$name.XXXXXX")
# The tool advertises a registry at 192.0.2.1 that must time out: routed into the loopback,
# where no address takes it, its SYNs go unanswered (unrouted, a connect would fail at once).
ip route add 192.0.2.0/24 dev lo
pids=""
for i in 1 2 3; do
  "$build/cli/tarvonctl" simulate --socket "$dir/c$i" --serial "TVN3A-000$i" --switch 0x09 \
    --settings 0x050499A9 >/dev/null 2>&1 &
  pids="$pids $!"
done
for i in 1 2 3; do
  n=0; while [ ! -S "$dir/c$i" ] && [ $n -lt 50 ]; do sleep 0.1; n=$((n + 1)); done
done
# The machine's own mDNS, as a facility's node has it: a system bus and an Avahi daemon.
mkdir -p /run/avahi-daemon && mount -t tmpfs tmpfs /run/avahi-daemon
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/system_bus_socket"
rm -f "$work/system_bus_socket"
dbus-daemon --config-file="$work/bus.conf" --fork --nopidfile
avahi-daemon -f "$work/avahi-daemon.conf" --no-drop-root --no-chroot --no-rlimits >"$work/$name-avahi.log" 2>&1 &
avahi=$!
n=0; while ! grep -q "Server startup complete" "$work/$name-avahi.log" && [ $n -lt 50 ]; do sleep 0.1; n=$((n + 1)); done
api=http://127.0.0.1:8080
ca=$work/tool/test_data/BCP00301/ca
if [ "${TARVO_NMOS_HTTPS:-0}" = 1 ]; then
  # The node's certificates name it api.testsuite.nmos.tv, the tool's mocks nmos-mocks.local.
  { cat /etc/hosts; echo "127.0.0.1 api.testsuite.nmos.tv nmos-api.local mocks.testsuite.nmos.tv nmos-mocks.local"; } \
    >"$dir/hosts"
  mount --bind "$dir/hosts" /etc/hosts
  api=https://api.testsuite.nmos.tv:8080
  certs=$ca/intermediate/certs; keys=$ca/intermediate/private
  set -- --advertise api.testsuite.nmos.tv --tls-ca "$ca/certs/ca.cert.pem" \
    --tls-certificate "$certs/rsa.api.testsuite.nmos.tv.cert.chain.pem" \
    --tls-key "$keys/rsa.api.testsuite.nmos.tv.key.pem" \
    --tls-certificate "$certs/ecdsa.api.testsuite.nmos.tv.cert.chain.pem" \
    --tls-key "$keys/ecdsa.api.testsuite.nmos.tv.key.pem" -- "$@"
else
  set -- -- "$@"
fi
# The node's TLS options, then (after --) the tool's arguments.
node_args=""
while [ "$1" != -- ]; do node_args="$node_args $1"; shift; done
shift
# shellcheck disable=SC2086  # the options split as intended (the paths have no spaces: mktemp)
TARVO_VIRTUAL_DEVICES="$dir/c1:$dir/c2:$dir/c3" "$build/nmos/tarvo-nmos" --listen "$listen" --port 8080 \
  --interval 300 $node_args ${TARVO_NODE_OPTIONS:-} >"$work/$name-node.log" 2>&1 &
node=$!
n=0; while ! curl -sf --cacert "$ca/certs/ca.cert.pem" "$api/x-nmos/node/v1.3/devices/" | grep -q TVN3A-0003 &&
  [ $n -lt 50 ]; do
  sleep 0.1; n=$((n + 1))
done
cd "$work/tool"
/usr/bin/python3 nmos-test.py "$@" >"$work/$name.log" 2>&1
rc=$?
kill $node $pids $avahi 2>/dev/null
pkill -f "dbus-daemon --config-file=$work/bus.conf" 2>/dev/null
wait 2>/dev/null
exit $rc
INNER
chmod +x "$work/run.sh"

export PYTHONPATH=$nmos/vendor
export NMOS_TESTING_REPOS="is-04 is-12 ms-05-02 nmos-control-feature-sets bcp-002-01 bcp-002-02 bcp-004-01 nmos-parameter-registers bcp-003-01 is-14"
failed=0
run() {  # name, invasive (0 or 1), the node's --listen, then the tool's arguments; TARVO_NMOS_HTTPS=1 over TLS
  local name=$1 invasive=$2 listen=$3; shift 3
  case $name in "${TARVO_NMOS_ONLY:-}"*) ;; *) return 0 ;; esac
  rm -rf "$work/cache"
  "$nmos/cache-from-bundles.sh" "$nmos/bundles" "$work/cache" >/dev/null
  local rc=0
  NMOS_TESTING_CACHE=$work/cache NMOS_TESTING_MS05_INVASIVE=$invasive \
    "$nmos/netns-lo.sh" "$work/run.sh" "$build" "$work" "$name" "$listen" "$@" --output "$work/$name.json" || rc=$?
  python3 - "$work/$name.json" "$name" <<'PY' || true
import collections, json, sys
results = json.load(open(sys.argv[1]))["results"]
counts = collections.Counter(r["state"] for r in results)
print(sys.argv[2] + ": " + ", ".join(f"{n} {s}" for s, n in sorted(counts.items())))
for r in results:
    if r["state"] in ("Fail", "Warning"):
        print(f"  {r['name']} {r['state']}: {r['detail']}")
PY
  if [ "$rc" -ne 0 ]; then
    echo "nmos: $name: the tool exited with $rc (1: a warning, 2: a failure)"
    tail -n 20 "$work/$name-node.log"
    failed=1
  fi
}

is12() {  # the tool's IS-12-01 arguments for a node reached at $1
  echo suite IS-12-01 --host "$1" "$1" null null --port 8080 8080 0 0 \
    --version v1.3 v1.0 v1.0 v1.0 --urlpath null x-nmos/ncp/v1.0/TVN3A-0001 null null
}
run is-04-01 0 0.0.0.0 suite IS-04-01 --host 127.0.0.1 --port 8080 --version v1.3
run is-04-03 0 0.0.0.0 suite IS-04-03 --host 127.0.0.1 --port 8080 --version v1.3
# shellcheck disable=SC2046  # the arguments split as intended
run is-12-01 0 :: $(is12 127.0.0.1)
# shellcheck disable=SC2046
run is-12-01-invasive 1 :: $(is12 127.0.0.1)
# The tool sends "Origin: null" with every HTTP request, which the Configuration API refuses
# unless told (a browser's sandboxed page sends it too).
is14() {  # the tool's IS-14-01 arguments: the first converter's Configuration API, chosen by its name
  echo suite IS-14-01 --host 127.0.0.1 127.0.0.1 null null --port 8080 8080 0 0 \
    --version v1.3 v1.0 v1.0 v1.0 --selector null TVN3A-0001 null null
}
export TARVO_NODE_OPTIONS="--allow-origin null"
# shellcheck disable=SC2046
run is-14-01 0 :: $(is14)
# shellcheck disable=SC2046
run is-14-01-invasive 1 :: $(is14)
TARVO_NODE_OPTIONS=
export TARVO_NMOS_HTTPS=1
run bcp-003-01 0 0.0.0.0 suite BCP-003-01 --host api.testsuite.nmos.tv --port 8080 --version v1.0
run is-04-01-https 0 0.0.0.0 suite IS-04-01 --host api.testsuite.nmos.tv --port 8080 --version v1.3
# shellcheck disable=SC2046
run is-12-01-https 0 :: $(is12 api.testsuite.nmos.tv)
exit $failed
