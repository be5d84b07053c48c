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

sys.dont_write_bytecode = True  # nothing written beside the module
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "ember"))
from glow_bytes import ember, get_directory, invoke, messages, oid, root, set_value, subscribe  # noqa: E402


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
line = ""
for _ in range(20):  # lines before the one that names the port (the state folder's, say)
    line = provider.stdout.readline()
    if " port " in line or not line:
        break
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
