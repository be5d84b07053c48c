#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Both services hear a change another program made as soon as it lets go of the
converter, and their own sets cost no read more.

usage: services_watch_test.py TARVONCTL TARVO_EMBER TARVO_NMOS

Each service reads its converters only every 60 s here, so that within the
bounded waits below only the watch can explain an update. Two converters: A,
followed and watched; B, whose lock file is removed so that there is nothing to
watch, gives what a served set costs when no watch can add to it.
"""
import os
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # nothing written beside the module
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from followers import Consumer, Controller, Converter, set_headroom, start_ember, start_nmos  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "nmos"))
from nmos_support import check, exit_status  # noqa: E402

TARVONCTL, TARVO_EMBER, TARVO_NMOS = sys.argv[1:4]
INTERVAL = ["--interval", "60000"]
WAIT = 20  # seconds: bounded, and well inside the interval


def nmos(env):
    node, port = start_nmos(TARVO_NMOS, env, *INTERVAL)
    a, b = Controller(port, "WA0001"), Controller(port, "WB0001")

    def heard(row, since):
        return a.headroom(row, since, WAIT)

    def served(follower, row):
        return follower.set_headroom(row) == {"status": 200}
    return node, a, b, heard, served


def ember_(env):
    provider, port = start_ember(TARVO_EMBER, env, *INTERVAL)
    a, b = Consumer(port, 1), Consumer(port, 2)

    def heard(row, since):
        return a.headroom(since, WAIT)

    def served(follower, row):
        return follower.set_headroom(row) is not None
    return provider, a, b, heard, served


def run(name, start):
    with tempfile.TemporaryDirectory() as work:
        socks = [os.path.join(work, "a.sock"), os.path.join(work, "b.sock")]
        env = dict(os.environ, TARVO_VIRTUAL_DEVICES=":".join(socks))
        a = Converter(TARVONCTL, socks[0], "WA0001")
        b = Converter(TARVONCTL, socks[1], "WB0001")
        os.unlink(socks[1] + ".use")
        service = None
        try:
            service, follower_a, follower_b, heard, served = start(env)

            # Another program's changes, from a known row on.
            set_headroom(TARVONCTL, env, "WA0001", 1)
            for row in (0, 1):
                since = time.monotonic()
                set_headroom(TARVONCTL, env, "WA0001", row)
                check(heard(row, since) is not None,
                      f"{name}: tarvonctl set to row {row} is heard without waiting for the 60 s poll")

            # What a change by another program and the read it causes cost.
            n0 = a.requests()
            since = time.monotonic()
            set_headroom(TARVONCTL, env, "WA0001", 0)
            check(heard(0, since) is not None, f"{name}: heard again")
            other = a.requests() - n0

            # What a served set costs where nothing is watched: the same change from the same word.
            set_headroom(TARVONCTL, env, "WB0001", 0)
            m0 = b.requests()
            check(served(follower_b, 1), f"{name}: a set on the unwatched converter is answered")
            alone = b.requests() - m0

            # A served set on the watched converter, then another program's
            # change: the watch adds nothing to the served set.
            n0 = a.requests()
            check(served(follower_a, 1), f"{name}: a set on the watched converter is answered")
            since = time.monotonic()
            set_headroom(TARVONCTL, env, "WA0001", 0)
            check(heard(0, since) is not None, f"{name}: the change after it is heard")
            both = a.requests() - n0
            check(both == alone + other,
                  f"{name}: a served set costs {both - other} requests on a watched converter, "
                  f"{alone} where nothing is watched (no read after its own close; another program's set "
                  f"and the read it causes: {other})")
        finally:
            if service:
                service.terminate()
                service.wait(10)
            a.stop()
            b.stop()


run("tarvo-nmos", nmos)
run("tarvo-ember", ember_)
sys.exit(exit_status())
