#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""A controller of one converter, for where the node runs out of reach of the tests' own helpers.

usage: probe.py PORT SERIAL

Waits for the Node API to list SERIAL as a device (the node finds its converters
a moment after it starts), then reads the converter's settingsWord over its
control endpoint and prints it. Exits 0 once served, 1 with what it got otherwise.
"""

import json
import sys
import time
import urllib.request

import websocket  # python3-websocket


def main():
    port, serial = int(sys.argv[1]), sys.argv[2]
    devices, seen = [], None
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        try:
            seen = devices = json.load(urllib.request.urlopen(
                f"http://127.0.0.1:{port}/x-nmos/node/v1.3/devices/", timeout=5))
        except OSError as e:
            seen = e
        if any(d["label"] == serial for d in devices):
            break
        time.sleep(0.1)
    else:
        print(f"the Node API never listed {serial}: {seen}")
        return 1
    href = next(d for d in devices if d["label"] == serial)["controls"][0]["href"]
    ws = websocket.create_connection(href, timeout=10)
    ws.send(json.dumps({"messageType": 0, "commands": [{
        "handle": 1, "oid": 4, "methodId": {"level": 1, "index": 1},
        "arguments": {"id": {"level": 3, "index": 15}}}]}))
    while True:
        message = json.loads(ws.recv())
        if message.get("messageType") == 1:
            break
    result = message["responses"][0]["result"]
    if result.get("status") != 200 or not isinstance(result.get("value"), int):
        print(f"the Get of settingsWord was answered {result}")
        return 1
    print(result["value"])
    return 0


if __name__ == "__main__":
    sys.exit(main())
