#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
# The identification beacon through the real node: a controller sets `active`,
# the virtual converter's LED blinks for the identify time and stops by itself,
# and a subscriber hears `active` go true and back to false; false ends the blink
# early; a disabled beacon lights nothing.
#   beacon_test.py <tarvonctl> <tarvo-nmos>
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

import websocket  # python3-websocket

sys.dont_write_bytecode = True  # nothing written beside the module
from nmos_support import check, exit_status, free_port, node_devices, stop, wait_for  # noqa: E402

tarvonctl, node_bin = sys.argv[1], sys.argv[2]
IDENTIFY_SECONDS = 3
BEACON = 5
ACTIVE = {"level": 3, "index": 1}
ENABLED = {"level": 2, "index": 1}


class Led:
    """The virtual converter's LED as `tarvonctl simulate` reports it: (time, on) at each change."""

    def __init__(self, process):
        self.changes = []
        self.lock = threading.Lock()
        threading.Thread(target=self._follow, args=(process,), daemon=True).start()

    def _follow(self, process):
        for line in process.stdout:
            line = line.strip()
            if line in ("LED on", "LED off"):
                with self.lock:
                    self.changes.append((time.monotonic(), line == "LED on"))

    def since(self, moment):
        with self.lock:
            return [c for c in self.changes if c[0] >= moment]

    def on(self):
        with self.lock:
            return bool(self.changes) and self.changes[-1][1]


class Controller:
    def __init__(self, url):
        self.ws = websocket.create_connection(url, timeout=5)
        self.handle = 0
        self.notifications = []  # (time, value) of the beacon's active

    def receive(self, deadline):
        self.ws.settimeout(max(0.05, deadline - time.monotonic()))
        message = json.loads(self.ws.recv())
        if message["messageType"] == 2:
            for n in message["notifications"]:
                if n["oid"] == BEACON and n["eventData"]["propertyId"] == ACTIVE:
                    self.notifications.append((time.monotonic(), n["eventData"]["value"]))
        return message

    def command(self, method, arguments):
        self.handle += 1
        self.ws.send(json.dumps({"messageType": 0, "commands": [{
            "handle": self.handle, "oid": BEACON, "methodId": method, "arguments": arguments}]}))
        deadline = time.monotonic() + 10
        while True:
            message = self.receive(deadline)
            if message["messageType"] == 1:
                return message["responses"][0]["result"]

    def get(self, prop):
        return self.command({"level": 1, "index": 1}, {"id": prop}).get("value")

    def set(self, prop, value):
        return self.command({"level": 1, "index": 2}, {"id": prop, "value": value})

    def subscribe(self):
        self.ws.send(json.dumps({"messageType": 3, "subscriptions": [BEACON]}))
        deadline = time.monotonic() + 5
        while self.receive(deadline)["messageType"] != 4:
            pass

    def notification(self, n, seconds):
        """The n-th notified value of active (from 0), waited for within seconds: (time received, value), else None."""
        deadline = time.monotonic() + seconds
        while True:
            if len(self.notifications) > n:
                return self.notifications[n]
            if time.monotonic() >= deadline:
                return None
            try:
                self.receive(deadline)
            except websocket.WebSocketTimeoutException:
                return None


with tempfile.TemporaryDirectory() as work:
    sock = os.path.join(work, "c1")
    sim = subprocess.Popen([tarvonctl, "simulate", "--socket", sock, "--serial", "TVN3A-0001", "--switch", "0x09"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    led = Led(sim)
    node = None
    try:
        wait_for(lambda: os.path.exists(sock), 5)
        port = free_port()
        node = subprocess.Popen([node_bin, "--port", str(port), "--no-registration", "--interval", "200",
                                 "--identify-seconds", str(IDENTIFY_SECONDS)],
                                env=dict(os.environ, TARVO_VIRTUAL_DEVICES=sock), stderr=subprocess.DEVNULL)
        devices = wait_for(lambda: node_devices(port), 10) or []
        check(len(devices) == 1, f"the converter is a device of the node ({len(devices)})")
        href = devices[0]["controls"][0]["href"] if devices else None
        setter, watcher = Controller(href), Controller(href)
        watcher.subscribe()
        time.sleep(0.3)  # the node's first read of the converter (its open and close flash the LED) is over

        # Set: the LED blinks, the subscriber hears true, then false when the time is over.
        asked = time.monotonic()
        result = setter.set(ACTIVE, True)
        check(result.get("status") == 200, f"setting active to true is answered Ok ({result})")
        check(wait_for(led.on, 1) is not None, "the converter's LED blinks once the Set is answered")
        check(setter.get(ACTIVE) is True, "active reads true in the blink")
        lit = watcher.notification(0, 2)
        check(lit is not None and lit[1] is True, f"the subscriber hears active go true ({lit})")
        dark = watcher.notification(1, IDENTIFY_SECONDS + 3)
        check(dark is not None and dark[1] is False, f"the subscriber hears active go back to false ({dark})")
        check(wait_for(lambda: not led.on(), 2) is not None, "the LED stops by itself")
        off = next((c[0] for c in led.since(asked) if not c[1]), None)
        check(off is not None and off - asked >= IDENTIFY_SECONDS - 1,
              f"it blinked for the identify time, {IDENTIFY_SECONDS} s ({off and round(off - asked, 2)} s)")
        check(setter.get(ACTIVE) is False, "active reads false after the blink")

        # False ends the blink early.
        check(setter.set(ACTIVE, True).get("status") == 200, "active set to true again")
        check(wait_for(led.on, 1) is not None, "the LED blinks again")
        result = setter.set(ACTIVE, False)
        check(result.get("status") == 200, f"setting active to false is answered Ok ({result})")
        check(setter.get(ACTIVE) is False, "active reads false at once")
        check(wait_for(lambda: not led.on(), 1) is not None, "the LED stops at once, not at the time's end")
        told = [watcher.notification(n, 2) for n in (2, 3)]
        check([t and t[1] for t in told] == [True, False], f"the subscriber hears it lit and ended early ({told})")
        check(watcher.notification(4, 0.5) is None, f"and nothing more ({watcher.notifications[4:]})")

        # A disabled beacon lights nothing.
        check(setter.set(ENABLED, False).get("status") == 200, "the beacon's worker disabled")
        before = len(led.since(0))
        result = setter.set(ACTIVE, True)
        check(result.get("status") == 406, f"a disabled beacon refuses active with InvalidRequest ({result})")
        time.sleep(0.3)
        check(len(led.since(0)) == before and not led.on(), "and the LED stays dark")
        check(node.poll() is None, "the node is still running")
    finally:
        stop(node, sim)

sys.exit(exit_status())
