#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
# Where the node says it is reached, inside a network namespace of its own (only
# the loopback, then an address added and taken away): a wildcard listen advertises
# the addresses it serves on, never 0.0.0.0, follows them and tells the registry;
# IPv6 literals are bracketed; an interface and a host name may be listened on;
# what cannot be is refused in words. Needs root for the namespace (77 otherwise).
#   hrefs_test.py <tarvonctl> <tarvo-nmos>
import json
import os
import subprocess
import sys
import tempfile
import urllib.request

import websocket  # python3-websocket

sys.dont_write_bytecode = True  # nothing written beside the module
from nmos_support import Registry, check, exit_status, free_port, simulate, stop, wait_for  # noqa: E402

tarvonctl, node_bin = sys.argv[1], sys.argv[2]
if os.environ.get("TARVO_HREFS_NETNS") != "1":
    if os.geteuid() != 0 or subprocess.run(["unshare", "--net", "true"], capture_output=True).returncode != 0:
        print("skipped: a network namespace of its own needs root")
        sys.exit(77)
    env = dict(os.environ, TARVO_HREFS_NETNS="1")
    sys.exit(subprocess.run(["unshare", "--net", sys.executable, *sys.argv], env=env).returncode)

subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
has_ipv6 = "::1" in subprocess.run(["ip", "-6", "addr", "show", "dev", "lo"], capture_output=True, text=True).stdout


def get(url):
    try:
        with urllib.request.urlopen(url, timeout=5) as r:
            return json.load(r)
    except OSError:
        return None


def start(env, *options):
    port = free_port()
    node = subprocess.Popen([node_bin, "--port", str(port), "--interval", "200", *options], env=env,
                            stderr=subprocess.DEVNULL)
    return node, port


def self_at(host, port):
    return wait_for(lambda: get(f"http://{host}:{port}/x-nmos/node/v1.3/self"), 5)


def served_at(c, host):
    """A control's href names host: control over a WebSocket, configuration over HTTP."""
    scheme = "http" if c["type"].startswith("urn:x-nmos:control:configuration/") else "ws"
    return c["href"].startswith(f"{scheme}://{host}")


def reachable(self, devices):
    """Every endpoint, href and control href given answers: the Node API and the configuration over HTTP,
    control over a WebSocket."""
    urls = [self["href"]] + [f"http://{'[' + e['host'] + ']' if ':' in e['host'] else e['host']}:{e['port']}/"
                             for e in self["api"]["endpoints"]]
    ok = all(get(u + "x-nmos/node/v1.3/self") for u in urls)
    for d in devices:
        for c in d["controls"]:
            if c["href"].startswith("http://"):
                ok = ok and get(c["href"] + "rolePaths/") is not None
                continue
            try:
                websocket.create_connection(c["href"], timeout=5).close()
            except (OSError, websocket.WebSocketException, ValueError):
                ok = False
    return ok


with tempfile.TemporaryDirectory() as work:
    sock = os.path.join(work, "c1")
    sim = simulate(tarvonctl, sock, "TVN3A-0001", "--switch", "0x09")
    env = dict(os.environ, TARVO_VIRTUAL_DEVICES=sock)
    wait_for(lambda: os.path.exists(sock), 5)
    registry = Registry()
    node = None
    try:
        # A wildcard listen with only the loopback: that is what it is reached at.
        node, port = start(env, "--listen", "0.0.0.0", "--registry", registry.url)
        self = self_at("127.0.0.1", port)
        devices = wait_for(lambda: get(f"http://127.0.0.1:{port}/x-nmos/node/v1.3/devices/"), 5) or []
        hosts = [e["host"] for e in self["api"]["endpoints"]] if self else None
        check(hosts == ["127.0.0.1"], f"0.0.0.0 on a loopback-only machine advertises 127.0.0.1 ({hosts})")
        controls = [c for d in devices for c in d["controls"]]
        check(len(controls) == 2 and all(served_at(c, "127.0.0.1:") for c in controls),
              f"the device's control hrefs are reachable, not 0.0.0.0 ({controls})")
        check(self and reachable(self, devices), "every advertised href answers")

        # An address added: advertised (the loopback no longer), with new versions, and registered again.
        version = self["version"] if self else None
        subprocess.run(["ip", "addr", "add", "198.51.100.7/32", "dev", "lo"], check=True)
        moved = wait_for(lambda: (lambda s: s if s and [e["host"] for e in s["api"]["endpoints"]] == ["198.51.100.7"]
                                  else None)(get(f"http://127.0.0.1:{port}/x-nmos/node/v1.3/self")), 12)
        check(moved is not None and moved["version"] != version and moved["href"] == f"http://198.51.100.7:{port}/",
              "an address that comes is advertised, under a new version")
        devices = get(f"http://127.0.0.1:{port}/x-nmos/node/v1.3/devices/") or []
        check(all(served_at(c, "198.51.100.7:") for d in devices for c in d["controls"]),
              "and the control hrefs with it")
        posted = wait_for(lambda: [c[3]["data"] for c in registry.recorded() if c[1] == "POST" and c[3]
                                   and c[3]["type"] == "node" and c[3]["data"]["href"].startswith("http://198.51")], 8)
        check(bool(posted), "the registry is given the node where it is reached now")
        subprocess.run(["ip", "addr", "del", "198.51.100.7/32", "dev", "lo"], check=True)
        back = wait_for(lambda: (lambda s: s if s and [e["host"] for e in s["api"]["endpoints"]] == ["127.0.0.1"]
                                 else None)(get(f"http://127.0.0.1:{port}/x-nmos/node/v1.3/self")), 12)
        check(back is not None, "an address that goes is no longer advertised")
        stop(node)

        if has_ipv6:
            # "::" serves both families; "::1" alone is advertised bracketed.
            node, port = start(env, "--listen", "::", "--no-registration")
            self = self_at("[::1]", port)
            hosts = sorted(e["host"] for e in self["api"]["endpoints"]) if self else None
            check(hosts == ["127.0.0.1", "::1"], f":: advertises both loopback addresses here ({hosts})")
            check(self and reachable(self, []) and get(f"http://127.0.0.1:{port}/x-nmos/node/v1.3/self"),
                  ":: serves IPv4 too")
            stop(node)
            node, port = start(env, "--listen", "::1", "--no-registration")
            self = self_at("[::1]", port)
            devices = wait_for(lambda: get(f"http://[::1]:{port}/x-nmos/node/v1.3/devices/"), 5) or []
            check(self and self["href"] == f"http://[::1]:{port}/", f"an IPv6 href is bracketed ({self and self['href']})")
            check(all(served_at(c, f"[::1]:{port}/") for d in devices for c in d["controls"])
                  and self and reachable(self, devices), "and the control hrefs, which answer")
            stop(node)
        else:
            print("(no ::1 in this namespace: the IPv6 cases are left out)")

        # An interface by name, a host name, and --advertise.
        node, port = start(env, "--listen", "lo", "--no-registration")
        self = self_at("127.0.0.1", port)
        check(self and "127.0.0.1" in [e["host"] for e in self["api"]["endpoints"]] and reachable(self, []),
              "--listen lo serves the interface's addresses")
        stop(node)
        node, port = start(env, "--listen", "localhost", "--advertise", "node1.example", "--no-registration")
        self = self_at("127.0.0.1", port) or self_at("[::1]", port)
        check(self and [e["host"] for e in self["api"]["endpoints"]] == ["node1.example"]
              and self["href"] == f"http://node1.example:{port}/", "--listen localhost, --advertise a name")
        stop(node)
        node = None
        for options, words in ((["--listen", "no-such-interface-or-host.invalid"], "does not resolve"),
                               (["--listen", "eth0; rm"], "neither a numeric address"),
                               (["--advertise", "0.0.0.0"], "neither a numeric address")):
            p = subprocess.run([node_bin, "--no-registration", *options], env=env, capture_output=True, text=True,
                               timeout=30)
            check(p.returncode != 0 and words in p.stderr, f"{options} is refused in words ({p.stderr.strip()})")
    finally:
        stop(node, sim)
        registry.shutdown()

sys.exit(exit_status())
