#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
# The node and the machine's mDNS: a system bus and an Avahi daemon of the test's
# own, in network and mount namespaces of its own, with python3-zeroconf (another
# mDNS stack) as the other machines on the link. With no registry the node
# announces itself (_nmos-node._tcp, IS-04's TXT records), bumps ver_dvc when a
# converter comes, withdraws the announcement once a registry found through Avahi
# holds it and announces again when that registry goes; a daemon that stops and
# starts again is followed; without one the node says so once and serves.
# Needs root for the namespaces (77 otherwise).
#   avahi_test.py <tarvonctl> <tarvo-nmos>
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True  # nothing written beside the module
from nmos_support import Registry, check, exit_status, free_port, simulate, stop, wait_for  # noqa: E402

tarvonctl, node_bin = sys.argv[1], sys.argv[2]
if os.environ.get("TARVO_AVAHI_NETNS") != "1":
    missing = [p for p in ("dbus-daemon", "avahi-daemon") if not shutil.which(p, path="/usr/sbin:/usr/bin")]
    try:
        import zeroconf  # noqa: F401  python3-zeroconf
    except ImportError:
        missing.append("python3-zeroconf")
    if missing:
        print("skipped: needs " + ", ".join(missing))
        sys.exit(77)
    if os.geteuid() != 0 or subprocess.run(["unshare", "--net", "--mount", "true"],
                                           capture_output=True).returncode != 0:
        print("skipped: network and mount namespaces of its own need root")
        sys.exit(77)
    env = dict(os.environ, TARVO_AVAHI_NETNS="1")
    sys.exit(subprocess.run(["unshare", "--net", "--mount", "--propagation", "private", sys.executable, *sys.argv],
                            env=env).returncode)

from zeroconf import ServiceBrowser, ServiceInfo, Zeroconf  # noqa: E402

for command in (["ip", "link", "set", "lo", "up"], ["ip", "link", "set", "lo", "multicast", "on"],
                ["ip", "route", "add", "224.0.0.0/4", "dev", "lo"]):
    subprocess.run(command, check=True)
# The daemon's pid file has a fixed path, which a daemon of the host's may hold.
os.makedirs("/run/avahi-daemon", exist_ok=True)
subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/run/avahi-daemon"], check=True)

NODE_TYPE = "_nmos-node._tcp.local."
REGISTRY_TYPE = "_nmos-register._tcp.local."


class Watcher:
    """What the link says of _nmos-node._tcp: the last TXT record of each instance seen, None once removed."""

    def __init__(self, zc):
        self.zc = zc
        self.lock = threading.Lock()
        self.seen = {}
        ServiceBrowser(zc, NODE_TYPE, handlers=[self.on_change])

    def on_change(self, zeroconf, service_type, name, state_change):
        info = None
        if state_change.name != "Removed":
            info = zeroconf.get_service_info(service_type, name, timeout=2000)
        with self.lock:
            if info is None:
                self.seen[name] = None
            else:
                self.seen[name] = {"port": info.port, "addresses": info.parsed_addresses(),
                                   "txt": {k.decode(): (v or b"").decode() for k, v in info.properties.items()}}

    def node(self):
        with self.lock:
            found = [s for s in self.seen.values() if s]
        return found[0] if found else None


def start_bus(work):
    config = os.path.join(work, "bus.conf")
    with open(config, "w") as f:
        f.write(f"""<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>system</type><listen>unix:path={work}/bus</listen><auth>EXTERNAL</auth>
<policy context="default"><allow user="*"/><allow own="*"/><allow send_destination="*"/>
<allow receive_sender="*"/></policy></busconfig>
""")
    bus = subprocess.Popen(["dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile"])
    wait_for(lambda: os.path.exists(os.path.join(work, "bus")), 5)
    return bus


def start_avahi(work, env):
    config = os.path.join(work, "avahi-daemon.conf")
    with open(config, "w") as f:
        f.write("[server]\nhost-name=tarvo-test\nallow-interfaces=lo\n[wide-area]\nenable-wide-area=no\n"
                "[publish]\npublish-hinfo=no\npublish-workstation=no\n")
    log = open(os.path.join(work, "avahi.log"), "a")
    daemon = subprocess.Popen(["avahi-daemon", "-f", config, "--no-drop-root", "--no-chroot", "--no-rlimits"],
                              env=env, stdout=log, stderr=log)
    check(wait_for(lambda: "Server startup complete" in open(os.path.join(work, "avahi.log")).read(), 10),
          "the Avahi daemon starts")
    return daemon


class Node:
    def __init__(self, env, *options):
        self.port = free_port()
        self.lines = []
        self.process = subprocess.Popen([node_bin, "--port", str(self.port), "--interval", "200", *options], env=env,
                                        stderr=subprocess.PIPE, text=True)
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for line in self.process.stderr:
            self.lines.append(line.rstrip("\n"))

    def said(self, words):
        return sum(words in line for line in list(self.lines))


with tempfile.TemporaryDirectory() as work:
    bus_env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=f"unix:path={work}/bus")
    socks = [os.path.join(work, "c1"), os.path.join(work, "c2")]
    sim1 = simulate(tarvonctl, socks[0], "TVN3A-0001", "--switch", "0x09")
    wait_for(lambda: os.path.exists(socks[0]), 5)
    node_env = dict(bus_env, TARVO_VIRTUAL_DEVICES=":".join(socks))
    bus = avahi = node = sim2 = registry = zc = None
    try:
        # No daemon and no bus: said once, and the Node API serves.
        node = Node(node_env, "--listen", "127.0.0.1")
        check(wait_for(lambda: node.said("cannot reach the Avahi daemon"), 10), "without a bus the node says so")
        time.sleep(11)  # past one retry
        check(node.said("cannot reach the Avahi daemon") == 1, "and says it once, not at every retry")
        stop(node.process)

        bus = start_bus(work)
        # A daemon that starts after the node: waited for, said once.
        node = Node(node_env, "--listen", "127.0.0.1")
        check(wait_for(lambda: node.said("no Avahi daemon is running"), 10), "without a daemon the node says so")
        avahi = start_avahi(work, bus_env)
        zc = Zeroconf(interfaces=["127.0.0.1"])
        watcher = Watcher(zc)
        check(wait_for(watcher.node, 15), "once the daemon runs, the node is announced (no registry)")
        seen = watcher.node() or {"txt": {}, "port": 0, "addresses": []}
        check(seen["port"] == node.port and "127.0.0.1" in seen["addresses"],
              f"announced at the address and port it serves: {seen['addresses']} {seen['port']}")
        txt = seen["txt"]
        check(all(txt.get(k) == v for k, v in (("api_proto", "http"), ("api_ver", "v1.3"), ("api_auth", "false"))),
              f"api_proto, api_ver, api_auth: {txt}")
        check(all(txt.get(k, "").isdigit() for k in ("ver_slf", "ver_src", "ver_flw", "ver_dvc", "ver_snd",
                                                      "ver_rcv")), f"every ver_ record, a number: {txt}")

        # A converter plugged in: ver_dvc moves on.
        before = int(txt.get("ver_dvc", "0"))
        sim2 = simulate(tarvonctl, socks[1], "TVN3A-0002", "--switch", "0x09")
        check(wait_for(lambda: (watcher.node() or {}).get("txt", {}).get("ver_dvc") == str((before + 1) % 256), 15),
              f"ver_dvc bumped when a converter came: {watcher.node()}")

        # A registry on the link, found through Avahi: the node registers and withdraws its announcement.
        registry = Registry()
        info = ServiceInfo(REGISTRY_TYPE, "reg1." + REGISTRY_TYPE, addresses=[socket.inet_aton("127.0.0.1")],
                           port=registry.port, server="reg1.local.",
                           properties={"api_proto": "http", "api_ver": "v1.3", "api_auth": "false", "pri": "10"})
        zc.register_service(info)
        check(wait_for(lambda: registry.posted("node"), 20), "the node registers with the registry Avahi found")
        check(wait_for(lambda: watcher.node() is None, 15), "and withdraws its peer-to-peer announcement")

        # The registry goes: announced again.
        zc.unregister_service(info)
        registry.shutdown()
        registry = None
        check(wait_for(watcher.node, 60), "the registry gone, the node is announced again")

        # The daemon stops and starts again: followed, said once each way.
        avahi.terminate()
        avahi.wait(timeout=10)
        check(wait_for(lambda: node.said("the Avahi daemon went away"), 10), "the node hears the daemon go")
        avahi = start_avahi(work, bus_env)
        check(wait_for(lambda: node.said("browsing and announcing through the Avahi daemon") >= 2, 15),
              "and come back")
        fresh = Zeroconf(interfaces=["127.0.0.1"])
        again = Watcher(fresh)
        check(wait_for(again.node, 15), "announced through the new daemon")
        fresh.close()
        check(node.process.poll() is None, "the node ran through it all")
    finally:
        if zc:
            zc.close()
        if registry:
            registry.shutdown()
        stop(node and node.process, avahi, sim1, sim2, bus)
        if node and exit_status() != 0:
            print("\n".join(node.lines[-30:]))

sys.exit(exit_status())
