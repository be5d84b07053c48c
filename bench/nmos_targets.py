#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Measures tarvo-nmos against its targets (not a test: it prints figures).

Sixteen virtual converters, a small Registration API that records what the node
sends and when, the node registered with it, and two IS-12 controllers, each
subscribed to a converter of its own. Then:
  - the node's resident memory (VmRSS and its peak VmHWM);
  - a seventeenth converter plugged in and unplugged again and again: the time
    from its socket's appearance to the registry's POST of its device, and from
    its server's exit to the registry's DELETE;
  - `tarvonctl set` on the first controller's converter at random moments: its
    exit to the controller's notification, against the polling interval;
  - IS-12 Sets from the second controller: the time to each answer, beside the
    converter's own transactions for the same set (`tarvonctl --trace set`'s
    first report written to its last report read).

Usage: bench/nmos_targets.py TARVONCTL TARVO_NMOS [ROUNDS]
"""
import json
import os
import random
import re
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import websocket  # python3-websocket

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "nmos"))
from nmos_support import Registry, free_port, node_devices, simulate as simulate_converter, stop, wait_for  # noqa: E402

STEP = 0.002  # the polls' step: finer than any figure measured

TARVONCTL, TARVO_NMOS = sys.argv[1], sys.argv[2]
ROUNDS = int(sys.argv[3]) if len(sys.argv) > 3 else 7
INTERVAL_MS = 1000  # the node's default
CONVERTERS = 16

def device_post(registry, label, since):
    for t, method, _, resource in registry.recorded():
        if t >= since and method == "POST" and resource and resource["type"] == "device" \
                and resource["data"]["label"] == label:
            return t, resource["data"]["id"]
    return None


def device_delete(registry, device_id, since):
    for t, method, path, _ in registry.recorded():
        if t >= since and method == "DELETE" and path.endswith("/resource/devices/" + device_id):
            return t
    return None


class Controller:
    """One IS-12 connection; a thread takes every message as it arrives."""

    def __init__(self, url, oid):
        self.ws = websocket.create_connection(url, timeout=10)
        self.ws.settimeout(None)  # the reader waits as long as the node is quiet
        self.handle = 0
        self.lock = threading.Condition()
        self.responses = {}
        self.notifications = []  # (arrival, notification)
        threading.Thread(target=self.read, daemon=True).start()
        self.ws.send(json.dumps({"messageType": 3, "subscriptions": [oid]}))

    def read(self):
        while True:
            try:
                message = json.loads(self.ws.recv())
            except Exception:
                return
            now = time.monotonic()
            with self.lock:
                if message["messageType"] == 1:
                    for r in message["responses"]:
                        self.responses[r["handle"]] = (now, r["result"])
                elif message["messageType"] == 2:
                    self.notifications += [(now, n) for n in message["notifications"]]
                self.lock.notify_all()

    def call(self, oid, level, index, arguments):
        """The result and the seconds from sending to the answer."""
        self.handle += 1
        handle = self.handle
        start = time.monotonic()
        self.ws.send(json.dumps({"messageType": 0, "commands": [{
            "handle": handle, "oid": oid, "methodId": {"level": level, "index": index}, "arguments": arguments}]}))
        with self.lock:
            self.lock.wait_for(lambda: handle in self.responses, 10)
            arrival, result = self.responses.pop(handle)
        return result, arrival - start

    def notification(self, oid, prop, value, since, seconds):
        deadline = time.monotonic() + seconds
        with self.lock:
            while True:
                for t, n in self.notifications:
                    if t >= since and n["oid"] == oid and n["eventData"]["propertyId"] == prop \
                            and n["eventData"]["value"] == value:
                        return t
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.lock.wait(left)


def memory(pid):
    status = open(f"/proc/{pid}/status").read()
    figure = {k: int(re.search(k + r":\s+(\d+) kB", status).group(1)) / 1024 for k in ("VmRSS", "VmHWM")}
    figure["Threads"] = int(re.search(r"Threads:\s+(\d+)", status).group(1))
    return figure


def spread(values_ms):
    if not values_ms:
        return "none measured"
    return f"median {statistics.median(values_ms):.0f} ms, max {max(values_ms):.0f} ms (n={len(values_ms)})"


def main():
    registry = Registry(keep_alive=True)
    with tempfile.TemporaryDirectory() as work:
        socks = [os.path.join(work, f"c{i}") for i in range(1, CONVERTERS + 2)]
        sims = []
        node = None

        def simulate(i):
            return simulate_converter(TARVONCTL, socks[i], f"TVN3A-{i + 1:04d}", "--switch", "0x09",
                                      "--settings", "0x050499A9")

        env = dict(os.environ, TARVO_VIRTUAL_DEVICES=":".join(socks))
        try:
            sims = [simulate(i) for i in range(CONVERTERS)]
            wait_for(lambda: all(os.path.exists(s) for s in socks[:CONVERTERS]), 10, STEP)
            port = free_port()
            start = time.monotonic()
            node = subprocess.Popen([TARVO_NMOS, "--port", str(port), "--interval", str(INTERVAL_MS),
                                     "--registry", registry.url],
                                    env=env, stderr=subprocess.DEVNULL)
            ok = wait_for(lambda: all(device_post(registry, f"TVN3A-{i + 1:04d}", start) for i in range(CONVERTERS)),
                          30, 0.05)
            print(f"16 converters registered: {'yes' if ok else 'NO'} after {time.monotonic() - start:.1f} s")
            devices = node_devices(port) or []
            href = {d["label"]: d["controls"][0]["href"] for d in devices}
            first = Controller(href["TVN3A-0001"], 4)
            second = Controller(href["TVN3A-0002"], 4)
            time.sleep(2 * INTERVAL_MS / 1000)
            print("memory, 16 converters, a registry, two subscribed controllers: "
                  "VmRSS {VmRSS:.1f} MB, VmHWM {VmHWM:.1f} MB, {Threads} threads (target 32 MB)".format(
                      **memory(node.pid)))

            # Plug and unplug the seventeenth converter.
            plugged, unplugged = [], []
            label = f"TVN3A-{CONVERTERS + 1:04d}"
            for _ in range(ROUNDS):
                time.sleep(random.uniform(0, INTERVAL_MS / 1000))
                sim = simulate(CONVERTERS)
                appeared = wait_for(lambda: os.path.exists(socks[CONVERTERS]) and time.monotonic(), 5, STEP)
                post = wait_for(lambda: device_post(registry, label, appeared), 10, STEP)
                if not post:
                    print("plug: the device was never posted")
                    sim.terminate()
                    sim.wait()
                    continue
                plugged.append((post[0] - appeared) * 1000)
                time.sleep(random.uniform(0.5, 1.5))
                sim.terminate()
                sim.wait()
                gone = time.monotonic()
                deleted = wait_for(lambda: device_delete(registry, post[1], gone), 10, STEP)
                if deleted:
                    unplugged.append((deleted - gone) * 1000)
                else:
                    print("unplug: the device was never deleted")
            print(f"plugged in to the registry's POST: {spread(plugged)} (target 2000 ms)")
            print(f"unplugged to the registry's DELETE: {spread(unplugged)} (target 2000 ms)")
            print("  memory after plugging: VmRSS {VmRSS:.1f} MB".format(**memory(node.pid)))

            # tarvonctl set to the first controller's notification (Audio Headroom: level 3, index 7).
            headroom_prop = {"level": 3, "index": 7}
            arrivals = []
            for i in range(ROUNDS):
                time.sleep(random.uniform(0, INTERVAL_MS / 1000))
                row = i % 2
                subprocess.run([TARVONCTL, "-d", "serial:TVN3A-0001", "set",
                                "Audio Headroom=" + ("20dB" if row == 0 else "18dB")],
                               env=env, check=True, capture_output=True, timeout=30)
                ended = time.monotonic()
                arrived = first.notification(4, headroom_prop, row, ended - 0.5, 5)
                if arrived is None:
                    print(f"set {i}: no notification")
                else:
                    arrivals.append((arrived - ended) * 1000)
            print(f"tarvonctl set's exit to the notification: {spread(arrivals)} "
                  f"(target {INTERVAL_MS + 50} ms: interval plus 50 ms)")
            print("  memory after the sets: VmRSS {VmRSS:.1f} MB".format(**memory(node.pid)))

            # IS-12 Set answered, and the converter's own transactions for the same set.
            answers, own = [], []
            for i in range(ROUNDS * 2):
                value = i % 2
                result, took = second.call(4, 1, 2, {"id": headroom_prop, "value": value})
                if result.get("status") != 200:
                    print(f"Set {i}: {result}")
                    continue
                answers.append(took * 1000)
                time.sleep(random.uniform(0.1, 0.4))
            for i in range(ROUNDS):
                trace = subprocess.run([TARVONCTL, "--trace", "-d", "serial:TVN3A-0003", "set",
                                        "Audio Headroom=" + ("20dB" if i % 2 == 0 else "18dB")],
                                       env=env, check=True, capture_output=True, text=True, timeout=30).stderr
                stamps = [sum(float(x) * m for x, m in zip(s.split(":"), (3600, 60, 1)))
                          for s in re.findall(r"^\[(\d\d:\d\d:\d\d\.\d+)\]", trace, re.M)]
                own.append((stamps[-1] - stamps[0]) * 1000)
            print(f"IS-12 Set answered: {spread(answers)}")
            print(f"the converter's own transactions for that set (tarvonctl --trace): {spread(own)} "
                  "(target: the Set within 100 ms plus these)")
            print("memory at the end: VmRSS {VmRSS:.1f} MB, VmHWM {VmHWM:.1f} MB, {Threads} threads".format(
                **memory(node.pid)))
        finally:
            stop(node, *sims)
            registry.shutdown()


main()
