#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Measures tarvo-ember under hostile peers (not a test: it prints figures).

Sixteen virtual converters, the provider with its default options but room for
the peers below, and at once:
  - eight hostile connections: 1000 identifies in one message, 12 MB of
    subscribes, 48 kB of sets, a frozen peer that reads nothing, a peer that
    reads slowly while asking for the biggest answer over and over, a junk
    flood, an idle peer, subscribes to paths that do not exist;
  - one well-behaved consumer, that measures identify, a set during the blink,
    and how long a `tarvonctl set` takes to reach it while it follows.
At the end: the provider's peak resident memory, and whether `tarvonctl get`
reached a converter while all that went on.

Usage: bench/ember_hostile.py TARVONCTL TARVO_EMBER [SECONDS]
"""
import os
import select
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

TARVONCTL, TARVO_EMBER = sys.argv[1], sys.argv[2]
SECONDS = float(sys.argv[3]) if len(sys.argv) > 3 else 30
INTERVAL_MS = 2000

# ------------------------------------------------------------ S101 and Glow, written by hand


def crc(data):
    c = 0xFFFF
    for b in data:
        c ^= b
        for _ in range(8):
            c = (c >> 1) ^ 0x8408 if c & 1 else c >> 1
    return c


def frame(packet):
    c = (~crc(packet)) & 0xFFFF
    out = bytearray([0xFE])
    for b in packet + bytes([c & 0xFF, c >> 8]):
        out += bytes([0xFD, b ^ 0x20]) if b >= 0xF8 else bytes([b])
    return bytes(out + b"\xff")


def ember(glow):
    out = b""
    chunks = [glow[i:i + 1024] for i in range(0, len(glow), 1024)] or [b""]
    for i, chunk in enumerate(chunks):
        flags = (0x80 if i == 0 else 0) | (0x40 if i == len(chunks) - 1 else 0)
        out += frame(bytes([0x00, 0x0E, 0x00, 0x01, flags, 0x01, 0x02, 31, 2]) + chunk)
    return out


def tlv(tag, content):
    n = len(content)
    if n < 0x80:
        length = bytes([n])
    else:
        raw = n.to_bytes((n.bit_length() + 7) // 8, "big")
        length = bytes([0x80 | len(raw)]) + raw
    return bytes([tag]) + length + content


def integer(v):
    return tlv(0x02, v.to_bytes(max(1, (v.bit_length() + 8) // 8), "big", signed=True))


def oid(path):
    return tlv(0x0D, bytes(path))  # every number here is below 128


def root(*elements):
    return tlv(0x60, tlv(0x6B, b"".join(tlv(0xA0, e) for e in elements)))


def command(number, invocation=None):
    body = tlv(0xA0, integer(number))
    if invocation is not None:
        body += tlv(0xA2, tlv(0x76, tlv(0xA0, integer(invocation)) + tlv(0xA1, tlv(0x30, b""))))
    return tlv(0x62, body)


def at(tag, path, number, invocation=None):
    return tlv(tag, tlv(0xA0, oid(path)) + tlv(0xA2, tlv(0x64, tlv(0xA0, command(number, invocation)))))


def get_directory(path):
    return at(0x6A, path, 32) if path else command(32)


def subscribe(path):
    return at(0x69, path, 30)


def invoke(path, invocation):
    return at(0x74, path, 33, invocation)


def set_value(path, value):
    return tlv(0x69, tlv(0xA0, oid(path)) + tlv(0xA1, tlv(0x31, tlv(0xA2, integer(value)))))


def messages(data, state):
    """Splits received bytes into Glow messages (reassembled), unescaped."""
    out = []
    for b in data:
        if b == 0xFE:
            state["frame"], state["esc"] = bytearray(), False
        elif b == 0xFF and state.get("frame") is not None:
            f = state["frame"][:-2]
            state["frame"] = None
            if len(f) >= 9 and f[2] == 0x00:
                state.setdefault("msg", bytearray())
                if f[4] & 0x80:
                    state["msg"] = bytearray()
                state["msg"] += f[9:]
                if f[4] & 0x40:
                    out.append(bytes(state["msg"]))
            elif len(f) >= 4 and f[2] == 0x01:
                state["keepalive"] = state.get("keepalive", 0) + 1
        elif state.get("frame") is not None:
            if b == 0xFD:
                state["esc"] = True
            else:
                state["frame"].append(b ^ 0x20 if state["esc"] else b)
                state["esc"] = False
    return out


class Consumer:
    def __init__(self, port):
        self.s = socket.create_connection(("127.0.0.1", port))
        self.state = {}
        self.got = []

    def send(self, glow):
        self.s.sendall(ember(glow))

    def wait(self, check, timeout=10):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            for i, m in enumerate(self.got):
                if check(m):
                    del self.got[: i + 1]
                    return time.monotonic()
            r, _, _ = select.select([self.s], [], [], max(0, end - time.monotonic()))
            if r:
                data = self.s.recv(65536)
                if not data:
                    return None
                self.got += messages(data, self.state)
        return None


# ------------------------------------------------------------ the rig

work = tempfile.mkdtemp(prefix="tarvo-ember-hostile-")
procs, sockets = [], []
for i in range(16):
    path = os.path.join(work, f"c{i}.sock")
    procs.append(subprocess.Popen([TARVONCTL, "simulate", "--socket", path, "--serial", f"H{i:04d}"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    sockets.append(path)
for path in sockets:
    while not os.path.exists(path):
        time.sleep(0.01)
env = dict(os.environ, TARVO_VIRTUAL_DEVICES=":".join(sockets))
provider = subprocess.Popen([TARVO_EMBER, "--port", "0", "--max-connections", "12"], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
line = provider.stdout.readline()
port = int(line.split(" port ")[1].split(";")[0].split()[0])
log_lines = []
threading.Thread(target=lambda: log_lines.extend(provider.stdout), daemon=True).start()


def status():
    fields = {}
    with open(f"/proc/{provider.pid}/status") as f:
        for row in f:
            key, _, value = row.partition(":")
            fields[key] = value.strip()
    return {k: fields[k] for k in ("VmRSS", "VmHWM", "Threads")}


# ------------------------------------------------------------ the well-behaved consumer

c = Consumer(port)
c.send(root(get_directory([1, 1])))
assert c.wait(lambda m: True), "no answer to the walk"

identify, during = [], []
for i in range(5):
    t0 = time.monotonic()
    c.send(root(invoke([1, 1, 16], 100 + i)))
    t1 = c.wait(lambda m: len(m) > 2 and m[2] == 0x77)
    identify.append((t1 - t0) * 1000 if t1 else None)
    t0 = time.monotonic()
    c.send(root(set_value([1, 1, 7], i % 2)))
    t1 = c.wait(lambda m: oid([1, 1, 7]) in m)
    during.append((t1 - t0) * 1000 if t1 else None)
    time.sleep(0.5)

follow = []
for i in range(6):
    entry = ["20dB", "18dB"][i % 2]
    subprocess.run([TARVONCTL, "-d", "serial:H0000", "--wait", "10", "set", f"audio-headroom={entry}"], env=env,
                   check=False, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    t0 = time.monotonic()  # from the set's end: the next poll is due within one interval
    t1 = c.wait(lambda m: oid([1, 1, 7]) in m, timeout=INTERVAL_MS / 1000 * 3)
    follow.append((t1 - t0) * 1000 if t1 else None)

# ------------------------------------------------------------ then the hostile peers, all at once

stop = time.monotonic() + SECONDS


def hostile(name, body):
    def run():
        try:
            s = socket.create_connection(("127.0.0.1", port))
            body(s)
        except OSError:
            pass
    threading.Thread(target=run, name=name, daemon=True).start()


def until_stop(s, chunk, pause=0.0, read=True):
    s.setblocking(False)
    while time.monotonic() < stop:
        try:
            s.send(chunk)
            if read:
                s.recv(65536)
        except BlockingIOError:
            pass
        except OSError:
            return
        time.sleep(pause)


def backlog(s):
    # Asks for the biggest answer over and over, reading a little at a time.
    s.setblocking(False)
    ask = ember(root(get_directory([1, 1])))
    while time.monotonic() < stop:
        try:
            s.send(ask * 20)
            s.recv(512)
        except BlockingIOError:
            pass
        except OSError:
            return
        time.sleep(0.01)


hostile("identifies", lambda s: until_stop(s, ember(root(*[invoke([1, 1 + i % 16, 16], i) for i in range(1000)])), 0.5))
hostile("subscribes", lambda s: until_stop(s, ember(root(*[subscribe([1, 1 + i % 16, 1 + i % 15]) for i in range(1500)])), 0.001))
hostile("sets", lambda s: until_stop(s, ember(root(*[set_value([1, 1 + i % 16, 5], i % 2) for i in range(2000)])), 0.2))
hostile("frozen", lambda s: (s.sendall(ember(root(get_directory([1])))), time.sleep(SECONDS)))
hostile("backlog", backlog)
hostile("junk", lambda s: until_stop(s, os.urandom(16384).replace(b"\xfe", b"\x00"), 0.001, read=False))
hostile("idle", lambda s: time.sleep(SECONDS))
hostile("bogus paths", lambda s: until_stop(s, ember(root(*[subscribe([1, 200 + i % 50, 99]) for i in range(1500)])), 0.001))
time.sleep(1)

c.got = []
t0 = time.monotonic()
c.send(root(get_directory([1, 2])))
walked = c.wait(lambda m: oid([1, 2, 1]) in m)
walk_ms = (walked - t0) * 1000 if walked else None
t0 = time.monotonic()
got = subprocess.run([TARVONCTL, "-d", "serial:H0005", "--wait", "10", "get"], env=env, capture_output=True, text=True)
get_ms = (time.monotonic() - t0) * 1000

while time.monotonic() < stop:
    time.sleep(0.5)
figures = status()


def show(name, xs):
    ok = [x for x in xs if x is not None]
    print(f"{name}: median {statistics.median(ok):.1f} ms, max {max(ok):.1f} ms, unanswered {len(xs) - len(ok)} of {len(xs)}"
          if ok else f"{name}: none answered of {len(xs)}")


print(f"peers: 8 hostile connections for {SECONDS:.0f} s, 16 converters, interval {INTERVAL_MS} ms")
show("identify answered", identify)
show("set during a blink answered", during)
show(f"tarvonctl set's end to the follower's update (target {INTERVAL_MS + 50} ms)", follow)
print(f"under the hostile peers: tarvonctl get on a converter: exit {got.returncode} in {get_ms:.0f} ms;"
      f" the consumer's walk of a converter answered in {walk_ms:.1f} ms" if walk_ms else "; the consumer's walk unanswered")
print("provider:", figures)
print("log lines:", len(log_lines), "; left out:", sum(1 for line in log_lines if "were left out" in line))
provider.terminate()
provider.wait(10)
for p in procs:
    p.terminate()
