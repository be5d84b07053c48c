# SPDX-License-Identifier: GPL-3.0-or-later
"""A virtual converter that tells how many requests it answered, and the two
services each with one follower: an IS-12 controller subscribed to the
converter's device and an Ember+ consumer that walked its node. Every message
is kept with its arrival time. Shared by the tests and the benchmarks."""
import json
import os
import queue
import select
import signal
import socket
import subprocess
import sys
import threading
import time

sys.dont_write_bytecode = True  # nothing written beside the module
here = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(here, "..", "nmos"), os.path.join(here, "..", "ember")]
import websocket  # noqa: E402  python3-websocket
from glow_bytes import ember, frame, get_directory, messages, oid, root, set_value  # noqa: E402
from nmos_support import free_port, node_devices, wait_for  # noqa: E402

# Audio Headroom: IS-12 property 3p7 of the device block (oid 4), Ember+ parameter 7 of a converter's node.
HEADROOM_PROPERTY = {"level": 3, "index": 7}
HEADROOM_PATH = [1, 1, 7]  # of the first converter found
HEADROOM_ENTRIES = ["20dB", "18dB"]  # rows 0 and 1


class Converter:
    """`tarvonctl simulate` on sock; requests() asks it (SIGUSR2) how many it answered."""

    def __init__(self, tarvonctl, sock, serial):
        self.sock = sock
        self.process = subprocess.Popen([tarvonctl, "simulate", "--socket", sock, "--serial", serial],
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.counts = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        if not wait_for(lambda: os.path.exists(sock + ".use"), 10, 0.01):
            raise RuntimeError("the virtual converter did not start")

    def _read(self):
        for line in self.process.stdout:
            if line.startswith("Requests received: "):
                self.counts.put(int(line.split(": ")[1]))

    def requests(self):
        self.process.send_signal(signal.SIGUSR2)
        return self.counts.get(timeout=10)

    def stop(self):
        self.process.terminate()
        self.process.wait(10)


class Controller:
    """An IS-12 controller subscribed to the device block (oid 4) of the node's device for serial."""

    def __init__(self, port, serial):
        devices = wait_for(lambda: [d for d in node_devices(port) or [] if d["label"] == serial], 20, 0.05)
        if not devices:
            raise RuntimeError("the node lists no device " + serial)
        self.ws = websocket.create_connection(devices[0]["controls"][0]["href"], timeout=10)
        self.ws.settimeout(None)
        self.lock = threading.Condition()
        self.notifications = []  # (arrival, notification)
        self.responses = []
        self.handle = 0
        threading.Thread(target=self._read, daemon=True).start()
        self.ws.send(json.dumps({"messageType": 3, "subscriptions": [4]}))

    def set_headroom(self, row):
        """An IS-12 Set of Audio Headroom through the node; its result once answered."""
        self.handle += 1
        handle = self.handle
        self.ws.send(json.dumps({"messageType": 0, "commands": [{
            "handle": handle, "oid": 4, "methodId": {"level": 1, "index": 2},
            "arguments": {"id": HEADROOM_PROPERTY, "value": row}}]}))
        with self.lock:
            self.lock.wait_for(lambda: any(r["handle"] == handle for r in self.responses), 20)
            return next((r["result"] for r in self.responses if r["handle"] == handle), None)

    def _read(self):
        while True:
            try:
                message = json.loads(self.ws.recv())
            except Exception:
                return
            now = time.monotonic()
            with self.lock:
                if message.get("messageType") == 1:
                    self.responses += [r for r in message["responses"]]
                elif message.get("messageType") == 2:
                    self.notifications += [(now, n) for n in message["notifications"]]
                self.lock.notify_all()

    def headroom(self, row, since, seconds):
        """When a notification of Audio Headroom = row arrived at or after since; None within seconds."""
        deadline = time.monotonic() + seconds
        with self.lock:
            while True:
                for t, n in self.notifications:
                    if t >= since and n["oid"] == 4 and n["eventData"]["propertyId"] == HEADROOM_PROPERTY \
                            and n["eventData"]["value"] == row:
                        return t
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.lock.wait(left)


class Consumer:
    """An Ember+ consumer that walked converter node 1.N (the Nth converter found), and so follows it."""

    def __init__(self, port, node=1):
        self.path = [1, node, HEADROOM_PATH[2]]
        self.s = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.s.settimeout(None)  # the reader waits as long as the provider is quiet
        self.lock = threading.Condition()
        self.got = []  # (arrival, message)
        self.state = {}
        threading.Thread(target=self._read, daemon=True).start()
        self.s.sendall(ember(root(get_directory([1, node]))))
        if not self.wait(lambda m: oid(self.path) in m, 0, 20):
            raise RuntimeError("the provider never answered the walk")

    def _read(self):
        while True:
            try:
                data = self.s.recv(65536)
            except OSError:
                return
            if not data:
                return
            now = time.monotonic()
            with self.lock:
                asked = self.state.get("keepalive", 0)
                self.got += [(now, m) for m in messages(data, self.state)]
                self.lock.notify_all()
                answers = self.state.get("keepalive", 0) - asked
            for _ in range(answers):  # a silent consumer is closed
                self.s.sendall(frame(bytes([0x00, 0x0E, 0x02, 0x01])))

    def wait(self, check, since, seconds):
        deadline = time.monotonic() + seconds
        with self.lock:
            while True:
                for t, m in self.got:
                    if t >= since and check(m):
                        return t
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.lock.wait(left)

    def headroom(self, since, seconds):
        """When the next message about Audio Headroom arrived at or after since (it is sent on a change only)."""
        return self.wait(lambda m: oid(self.path) in m, since, seconds)

    def set_headroom(self, row):
        """An Ember+ set of Audio Headroom; when its answer (the parameter as written) arrived, or None."""
        since = time.monotonic()
        self.s.sendall(ember(root(set_value(self.path, row))))
        return self.headroom(since, 20)


def start_nmos(tarvo_nmos, env, *options):
    port = free_port()
    node = subprocess.Popen([tarvo_nmos, "--port", str(port), "--no-registration", *options], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return node, port


def start_ember(tarvo_ember, env, *options):
    provider = subprocess.Popen([tarvo_ember, "--port", "0", *options], env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    # Lines before the one that names the port (the state folder's, say) are skipped.
    line = ""
    for _ in range(20):
        line = provider.stdout.readline()
        if " port " in line or not line:
            break
    port = int(line.split(" port ")[1].split(";")[0].split()[0])
    threading.Thread(target=lambda: [None for _ in provider.stdout], daemon=True).start()
    return provider, port


def set_headroom(tarvonctl, env, serial, row):
    """`tarvonctl set` as another program; the moment its process had ended."""
    subprocess.run([tarvonctl, "-d", "serial:" + serial, "set", "Audio Headroom=" + HEADROOM_ENTRIES[row]],
                   env=env, check=True, capture_output=True, timeout=30)
    return time.monotonic()
