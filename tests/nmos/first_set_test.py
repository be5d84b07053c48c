#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
# A Set sent as soon as a converter is listed, while the node still reads it
# for the first time (a slow converter: 250 ms an answer), waits for that read
# and is done, rather than refused as "not plugged in".
#   first_set_test.py <tarvonctl> <tarvo-nmos>
import json
import os
import subprocess
import sys
import tempfile

import websocket  # python3-websocket

sys.dont_write_bytecode = True  # nothing written beside the module
from nmos_support import check, exit_status, free_port, node_devices, simulate, stop, wait_for  # noqa: E402

tarvonctl, node_bin = sys.argv[1], sys.argv[2]

with tempfile.TemporaryDirectory() as work:
    sock = os.path.join(work, "c1")
    sim = simulate(tarvonctl, sock, "TVN3A-0001", "--switch", "0x09", "--latency", "250000")
    port = free_port()
    node = None
    try:
        wait_for(lambda: os.path.exists(sock), 5)
        node = subprocess.Popen([node_bin, "--port", str(port), "--no-registration"],
                                env=dict(os.environ, TARVO_VIRTUAL_DEVICES=sock), stderr=subprocess.DEVNULL)
        devices = wait_for(lambda: node_devices(port), 5) or []
        check(len(devices) == 1, "the converter is a device of the node")
        ws = websocket.create_connection(devices[0]["controls"][0]["href"], timeout=30)
        ws.send(json.dumps({"messageType": 0, "commands": [{
            "handle": 1, "oid": 4, "methodId": {"level": 1, "index": 2},
            "arguments": {"id": {"level": 3, "index": 11}, "value": 3}}]}))
        while True:
            message = json.loads(ws.recv())
            if message["messageType"] == 1:
                break
        result = message["responses"][0]["result"]
        check(result == {"status": 200}, f"a Set during the first read is done ({result})")
        ws.close()
    finally:
        stop(node, sim)

sys.exit(exit_status())
