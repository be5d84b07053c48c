#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
# tarvo-nmos and a registry: a small Registration API that records what the node
# sends, a virtual converter plugged in, unplugged and plugged in again, and a
# registry that loses the node.
#   registry_test.py <tarvonctl> <tarvo-nmos>
import http.server
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

tarvonctl, node_bin = sys.argv[1], sys.argv[2]
failures = []
calls = []  # (time, method, path, type of the posted resource)
forget = threading.Event()  # the next heartbeat is answered 404
forgotten = []  # when it was


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        failures.append(what)


class Registry(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, status):
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"{}")

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        kind = json.loads(body)["type"] if body else None
        calls.append((time.monotonic(), "POST", self.path, kind))
        if "/health/nodes/" in self.path and forget.is_set():
            forgotten.append(time.monotonic())
            forget.clear()
            self.answer(404)
        else:
            self.answer(201 if kind else 200)

    def do_DELETE(self):
        calls.append((time.monotonic(), "DELETE", self.path, None))
        self.answer(204)


def wait_for(predicate, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return False


def posted(kind, since):
    return any(c[1] == "POST" and c[3] == kind and c[0] >= since for c in calls)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Registry)
threading.Thread(target=server.serve_forever, daemon=True).start()
registry = f"http://127.0.0.1:{server.server_address[1]}"

with tempfile.TemporaryDirectory() as work:
    sock = os.path.join(work, "c1")
    simulate = [tarvonctl, "simulate", "--socket", sock, "--serial", "TVN3A-0001", "--switch", "0x09"]
    sim = subprocess.Popen(simulate, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    env = dict(os.environ, TARVO_VIRTUAL_DEVICES=sock)
    node = None
    try:
        wait_for(lambda: os.path.exists(sock), 5)
        start = time.monotonic()
        node = subprocess.Popen([node_bin, "--port", "0", "--interval", "200", "--registry", registry], env=env,
                                stderr=subprocess.DEVNULL)
        check(wait_for(lambda: posted("node", start) and posted("device", start), 5),
              "the node and the converter's device are registered")
        node_post = next(c for c in calls if c[3] == "node")
        device_post = next(c for c in calls if c[3] == "device")
        check(node_post[0] <= device_post[0], "the node is registered before its device")

        sim.terminate()
        sim.wait(timeout=10)
        unplugged = time.monotonic()
        check(wait_for(lambda: any(c[1] == "DELETE" and "/resource/devices/" in c[2] and c[0] >= unplugged
                                   for c in calls), 3), "an unplugged converter's device is deleted")

        sim = subprocess.Popen(simulate, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        plugged = time.monotonic()
        check(wait_for(lambda: posted("device", plugged), 4), "a converter plugged in again is registered again")

        check(wait_for(lambda: any("/health/nodes/" in c[2] for c in calls), 7), "the node sends heartbeats")
        forget.set()
        check(wait_for(lambda: not forget.is_set(), 7), "a heartbeat after the registry lost the node")
        # From the 404 on: the node may register again before this test looks.
        lost = forgotten[0] if forgotten else time.monotonic()
        check(wait_for(lambda: posted("node", lost) and posted("device", lost), 3),
              "a registry that lost the node is given the node and its device again")
        check(node.poll() is None, "the node is still running")
    finally:
        if node:
            node.terminate()
            node.wait(timeout=10)
        sim.terminate()
        sim.wait(timeout=10)
        server.shutdown()

sys.exit(1 if failures else 0)
