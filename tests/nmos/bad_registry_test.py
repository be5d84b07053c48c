#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
# tarvo-nmos and registries that misbehave, beside a virtual converter: one that
# holds the connection and never answers, one that answers late, one that drips
# its answer (each must be passed over for the next registry within the bound);
# one that refuses the registration with a 4xx (not sent again until the node's
# resources change) and one that fails with a 5xx (retried, less and less often),
# each told once in the log, not at every attempt.
#   bad_registry_test.py <tarvonctl> <tarvo-nmos>
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True  # nothing written beside the module
from nmos_support import Registry, check, exit_status, simulate, stop, wait_for  # noqa: E402

tarvonctl, node_bin = sys.argv[1], sys.argv[2]
# Connect, send and read are each bounded by 2 s: a registry is passed over well within this.
PASSED_OVER = 8

ANSWER = b"HTTP/1.0 201 Created\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}"


class BadRegistry:
    """A listening socket on loopback whose every connection is handed to behave(conn)."""

    def __init__(self, behave):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.url = f"http://127.0.0.1:{self.sock.getsockname()[1]}"
        self.held = []
        self.behave = behave
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.held.append(conn)
            threading.Thread(target=self.run, args=(conn,), daemon=True).start()

    def run(self, conn):
        try:
            conn.settimeout(30)
            conn.recv(65536)
            self.behave(conn)
        except OSError:
            pass

    def close(self):
        self.sock.close()
        for c in self.held:
            c.close()


def never(conn):
    time.sleep(60)


def late(conn):
    time.sleep(5)
    conn.sendall(ANSWER)


def drip(conn):
    for byte in ANSWER * 4:  # a complete answer only after 10 s
        conn.sendall(bytes([byte]))
        time.sleep(0.1)


def node_posts(registry, since=0.0):
    return [c for c in registry.recorded() if c[0] >= since and c[1] == "POST" and c[3] and c[3]["type"] == "node"]


with tempfile.TemporaryDirectory() as work:
    sock = os.path.join(work, "c1")
    converter = (tarvonctl, sock, "TVN3A-0001", "--switch", "0x09")
    sim = simulate(*converter)
    env = dict(os.environ, TARVO_VIRTUAL_DEVICES=sock)
    nodes, registries, bad = [], [], []
    logs = {}

    def start(name, *urls, environment=env):
        logs[name] = os.path.join(work, name + ".log")
        with open(logs[name], "w") as log:
            args = [node_bin, "--port", "0", "--interval", "200"]
            for url in urls:
                args += ["--registry", url]
            nodes.append(subprocess.Popen(args, env=environment, stderr=log))

    def log_lines(name, word):
        with open(logs[name]) as log:
            return [line for line in log if word in line]

    try:
        wait_for(lambda: os.path.exists(sock), 5)

        # A stuck registry first, a good one second: the node registers with the good one.
        cases = [("holds the connection and never answers", never),
                 ("answers after 5 s", late),
                 ("drips its answer over 10 s", drip)]
        good = {}
        for what, behave in cases:
            bad.append(BadRegistry(behave))
            good[what] = Registry()
            registries.append(good[what])
            start(behave.__name__, bad[-1].url, good[what].url)
        begun = time.monotonic()
        for what, _ in cases:
            check(wait_for(lambda: node_posts(good[what]), PASSED_OVER - (time.monotonic() - begun)),
                  f"a registry that {what} is passed over for the next within {PASSED_OVER} s")

        # A registry that refuses the node: the registration is not sent again as it is. That
        # node's converter is plugged in only later, so that nothing changes meanwhile.
        later = os.path.join(work, "c2")
        refusing = Registry(resource_status=400)
        failing = Registry(resource_status=500)
        registries += [refusing, failing]
        begun = time.monotonic()
        start("refusing", refusing.url, environment=dict(os.environ, TARVO_VIRTUAL_DEVICES=later))
        start("failing", failing.url)
        time.sleep(10)
        check(len(node_posts(refusing)) == 1,
              f"a registration refused with 400 is not sent again unchanged ({len(node_posts(refusing))} in 10 s)")
        check(len(log_lines("refusing", refusing.url[7:])) == 1,
              f"the refusal is logged once ({len(log_lines('refusing', refusing.url[7:]))} lines)")

        # The failing one is asked again, less and less often: pauses from 1 s doubling, with jitter.
        times = [c[0] for c in node_posts(failing)]
        gaps = [b - a for a, b in zip(times, times[1:])]
        check(2 <= len(times) <= 6, f"a registry answering 500 is asked again, backing off ({len(times)} in 10 s)")
        check(len(gaps) >= 3 and gaps[-1] > gaps[0] * 1.5, f"the pauses grow ({[round(g, 1) for g in gaps]})")
        check(len(log_lines("failing", failing.url[7:])) == 1,
              f"the failing registry is logged once ({len(log_lines('failing', failing.url[7:]))} lines)")

        # A change of the node's resources (a converter plugged in) is a correction: sent once more.
        stop(sim)
        sim = simulate(tarvonctl, later, "TVN3A-0002", "--switch", "0x09")
        plugged = time.monotonic()
        check(wait_for(lambda: node_posts(refusing, plugged), 5),
              "the refused registration is sent again once the node's resources have changed")
        time.sleep(3)
        check(len(node_posts(refusing, plugged)) == 1,
              f"and only once ({len(node_posts(refusing, plugged))} in 3 s)")
        check(all(n.poll() is None for n in nodes), "every node is still running")
    finally:
        stop(*nodes, sim)
        for r in registries:
            r.shutdown()
        for b in bad:
            b.close()

sys.exit(exit_status())
