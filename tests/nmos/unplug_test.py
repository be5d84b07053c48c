#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
# A converter unplugged while the node registers nowhere and no controller is
# subscribed: the Node API stops listing it and its device manager says so.
#   unplug_test.py <tarvonctl> <tarvo-nmos>
import json
import sys
import tempfile

import websocket  # python3-websocket

sys.dont_write_bytecode = True  # nothing written beside the module
from nmos_support import check, exit_status, node_devices, serve_converters, stop, wait_for  # noqa: E402

tarvonctl, node_bin = sys.argv[1], sys.argv[2]


def operational_state(ws):
    """The device manager's operationalState, asked without subscribing."""
    ws.send(json.dumps({"messageType": 0, "commands": [{
        "handle": 1, "oid": 2, "methodId": {"level": 1, "index": 1}, "arguments": {"id": {"level": 3, "index": 8}}}]}))
    while True:
        message = json.loads(ws.recv())
        if message["messageType"] == 1:
            return message["responses"][0]["result"]["value"]


with tempfile.TemporaryDirectory() as work:
    sims, node, port, env, devices = serve_converters(tarvonctl, node_bin, work, ("TVN3A-0001", "TVN3A-0002"))
    try:
        check(len(devices) == 2, f"both converters are devices of the node ({len(devices)})")
        href = next((d["controls"][0]["href"] for d in devices if d["label"] == "TVN3A-0001"), None)
        ws = websocket.create_connection(href, timeout=5) if href else None
        before = operational_state(ws) if ws else None
        check(before and before["generic"] == 1, f"the device manager says NormalOperation while plugged in ({before})")

        stop(sims[0])
        sims[0] = None
        left = wait_for(lambda: (lambda d: d if d is not None and len(d) == 1 else None)(node_devices(port)), 5)
        check(left is not None and left[0]["label"] == "TVN3A-0002",
              f"the unplugged converter leaves the device list, the other stays ({left})")
        after = wait_for(lambda: (lambda s: s if s["generic"] != 1 else None)(operational_state(ws)), 5) if ws else None
        check(after is not None and after["deviceSpecificDetails"] == "unplugged",
              f"its device manager's operationalState follows the unplug ({after})")
        check(node.poll() is None, "the node is still running")
    finally:
        stop(node, *sims)

sys.exit(exit_status())
