#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Measures tarvo-nmos beside registries and clients that misbehave (not a test: it prints figures).

  - failover past a stuck registry: the node given one that accepts and never
    answers, then a good one; the seconds to its registration with the good one;
  - retries against a failing registry (every registration answered 500) and a
    refusing one (400) over 20 s: the POSTs each received;
  - new clients served under 31 idle control connections (beside one subscribed
    controller at work), and under 40 slowloris
    connections (headers dripped, reopened when closed): 40 new clients, one a
    second, alternately a Node API GET and a controller's Get, each given 5 s.

The node runs with its default options. Usage: bench/nmos_bad_peers.py TARVONCTL TARVO_NMOS
"""
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

import websocket  # python3-websocket

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "nmos"))
from nmos_support import Registry, free_port, node_devices, simulate, stop, wait_for  # noqa: E402

TARVONCTL, TARVO_NMOS = sys.argv[1], sys.argv[2]
PROBES = 40


def end(*processes):
    """Ends each node; one stuck in a request to a registry is killed."""
    for p in processes:
        p.terminate()
        try:
            p.wait(timeout=5)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def node_posts(registry):
    return [c for c in registry.recorded() if c[1] == "POST" and c[3] and c[3]["type"] == "node"]


def stuck_registry():
    """A port that accepts (the kernel's backlog) and never answers."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(64)
    return s, f"http://127.0.0.1:{s.getsockname()[1]}"


def start_node(env, *args):
    return subprocess.Popen([TARVO_NMOS, "--interval", "500", *args], env=env, stderr=subprocess.DEVNULL)


def probe(port, href, i):
    try:
        if i % 2 == 0:
            with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                s.settimeout(5)
                s.sendall(b"GET /x-nmos/node/v1.3/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                return s.recv(4096).startswith(b"HTTP/1.1 200")
        ws = websocket.create_connection(href, timeout=5)
        try:
            ws.send(json.dumps({"messageType": 0, "commands": [{
                "handle": 1, "oid": 4, "methodId": {"level": 1, "index": 1},
                "arguments": {"id": {"level": 3, "index": 15}}}]}))
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline:
                if json.loads(ws.recv())["messageType"] == 1:
                    return True
            return False
        finally:
            ws.close()
    except (OSError, ValueError, websocket.WebSocketException):
        return False


def served_under(port, href, load):
    """New clients served (of PROBES, one a second) while load() holds its connections; load returns a stopper."""
    stop_load = load()
    results = [False] * PROBES
    threads = []
    for i in range(PROBES):
        t = threading.Thread(target=lambda i=i: results.__setitem__(i, probe(port, href, i)))
        t.start()
        threads.append(t)
        time.sleep(1)
    for t in threads:
        t.join()
    stop_load()
    return sum(results)


def idle_controllers(href, n):
    """n idle control connections beside one subscribed controller at work."""
    def load():
        held = []
        try:
            working = websocket.create_connection(href, timeout=5)
            working.send(json.dumps({"messageType": 3, "subscriptions": [4]}))
            held.append(working)
        except (OSError, websocket.WebSocketException):
            print("  the working controller was not served")
        for _ in range(n):
            try:
                held.append(websocket.create_connection(href, timeout=5))
            except (OSError, websocket.WebSocketException):
                pass
        print(f"  {len(held) - 1} idle control connections opened beside a subscribed controller")
        return lambda: [ws.close() for ws in held]
    return load


def slowloris(port, n):
    def load():
        stopping = threading.Event()

        def one():
            while not stopping.is_set():
                try:
                    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                        s.sendall(b"GET /x-nmos/node/v1.3/ HTTP/1.1\r\nHost: x\r\n")
                        while not stopping.wait(0.5):
                            s.sendall(b"X-a: b\r\n")
                except OSError:
                    stopping.wait(0.1)
        for _ in range(n):
            threading.Thread(target=one, daemon=True).start()
        time.sleep(1)
        return stopping.set
    return load


def main():
    with tempfile.TemporaryDirectory() as work:
        sock = os.path.join(work, "c1")
        sim = simulate(TARVONCTL, sock, "TVN3A-0001", "--switch", "0x09")
        env = dict(os.environ, TARVO_VIRTUAL_DEVICES=sock)
        nodes, registries = [], []
        try:
            wait_for(lambda: os.path.exists(sock), 5)

            stuck, stuck_url = stuck_registry()
            good = Registry()
            failing, refusing = Registry(resource_status=500), Registry(resource_status=400)
            registries += [good, failing, refusing]
            start = time.monotonic()
            nodes.append(start_node(env, "--port", "0", "--registry", stuck_url, "--registry", good.url))
            nodes.append(start_node(env, "--port", "0", "--registry", failing.url))
            nodes.append(start_node(env, "--port", "0", "--registry", refusing.url))
            time.sleep(max(0.0, start + 20 - time.monotonic()))
            print(f"registrations sent in 20 s to a registry answering 500: {len(node_posts(failing))}")
            print(f"registrations sent in 20 s to a registry answering 400: {len(node_posts(refusing))} "
                  "(the converter coming online after the first is a change of the node's resources)")
            registered = wait_for(lambda: node_posts(good), max(0.0, start + 90 - time.monotonic()), 0.02)
            print("failover past a registry that accepts and never answers: " +
                  (f"{node_posts(good)[0][0] - start:.1f} s" if registered else "not within 90 s"))
            end(*nodes)
            nodes = []
            stuck.close()

            port = free_port()
            nodes.append(start_node(env, "--port", str(port), "--no-registration"))
            devices = wait_for(lambda: node_devices(port), 5) or []
            href = devices[0]["controls"][0]["href"]
            print(f"new clients served under 31 idle control connections: "
                  f"{served_under(port, href, idle_controllers(href, 31))} of {PROBES}")
            time.sleep(2)
            print(f"new clients served under 40 slowloris connections: "
                  f"{served_under(port, href, slowloris(port, 40))} of {PROBES}")
        finally:
            end(*nodes)
            stop(sim)
            for r in registries:
                r.shutdown()


main()
