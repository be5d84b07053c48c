#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Measures how fast both services hear a change another program made (not a
test: it prints figures).

One virtual converter; the whole rig on two processors. First each service
alone with one follower and no change, for the converter's idle request rate;
then tarvo-nmos with a subscribed IS-12 controller and tarvo-ember with an
Ember+ consumer both serving it, and `tarvonctl set` run again and again at
random moments: its process's exit to the controller's notification and to the
consumer's update. A figure below 0 is an update that came before the parent
saw the set's process end. Both services run with their default options.

Usage: bench/release_latency.py TARVONCTL TARVO_EMBER TARVO_NMOS [SETS] [CPUS] [IDLE_SECONDS]
"""
import os
import random
import statistics
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "device"))
from followers import Consumer, Controller, Converter, set_headroom, start_ember, start_nmos  # noqa: E402

TARVONCTL, TARVO_EMBER, TARVO_NMOS = sys.argv[1:4]
SETS = int(sys.argv[4]) if len(sys.argv) > 4 else 40
CPUS = [int(c) for c in (sys.argv[5] if len(sys.argv) > 5 else "0,1").split(",")]
IDLE_SECONDS = float(sys.argv[6]) if len(sys.argv) > 6 else 20
SERIAL = "RL0001"
TARGET_MEDIAN_MS, TARGET_MAX_MS = 50, 150


def spread(values):
    if not values:
        return "none measured"
    return f"median {statistics.median(values):.1f} ms, max {max(values):.1f} ms, min {min(values):.1f} ms " \
           f"(n={len(values)})"


def idle_rate(converter, follower):
    time.sleep(3)  # the follower's first reads are over
    before, start = converter.requests(), time.monotonic()
    time.sleep(IDLE_SECONDS)
    after, end = converter.requests(), time.monotonic()
    print(f"idle, one {follower}: {(after - before) / (end - start):.2f} requests/s over {end - start:.0f} s")


def main():
    os.sched_setaffinity(0, CPUS)  # every process started below inherits it
    print(f"on processors {CPUS}")
    with tempfile.TemporaryDirectory() as work:
        sock = os.path.join(work, "c1.sock")
        env = dict(os.environ, TARVO_VIRTUAL_DEVICES=sock)
        converter = Converter(TARVONCTL, sock, SERIAL)
        node = provider = None
        try:
            node, nmos_port = start_nmos(TARVO_NMOS, env)
            controller = Controller(nmos_port, SERIAL)
            idle_rate(converter, "IS-12 controller subscribed (tarvo-nmos)")
            node.terminate()
            node.wait(10)
            provider, ember_port = start_ember(TARVO_EMBER, env)
            consumer = Consumer(ember_port)
            idle_rate(converter, "Ember+ consumer following (tarvo-ember)")
            node, nmos_port = start_nmos(TARVO_NMOS, env)
            controller = Controller(nmos_port, SERIAL)
            time.sleep(3)

            heard_nmos, heard_ember, missed = [], [], 0
            row = 1
            set_headroom(TARVONCTL, env, SERIAL, row)  # from a known value on
            time.sleep(3)
            for _ in range(SETS):
                time.sleep(random.uniform(0.2, 1.2))
                row = 1 - row
                started = time.monotonic()
                ended = set_headroom(TARVONCTL, env, SERIAL, row)
                # Long enough for a poll at any interval the services default to.
                a = controller.headroom(row, started, 10)
                b = consumer.headroom(started, max(0.0, 10 - (time.monotonic() - ended)))
                if a is None or b is None:
                    missed += 1
                if a is not None:
                    heard_nmos.append((a - ended) * 1000)
                if b is not None:
                    heard_ember.append((b - ended) * 1000)
            print(f"tarvonctl set's exit to the IS-12 notification: {spread(heard_nmos)}")
            print(f"tarvonctl set's exit to the Ember+ update: {spread(heard_ember)}")
            print(f"  (target: median {TARGET_MEDIAN_MS} ms, max {TARGET_MAX_MS} ms; sets a service never told of: "
                  f"{missed})")
        finally:
            for p in (node, provider):
                if p:
                    p.terminate()
                    p.wait(10)
            converter.stop()


main()
