#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
# tarvo-nmos serving two converters, a controller subscribed to one of them only:
# a `tarvonctl set` on that one reaches the controller, whichever of the two it is.
#   two_converters_test.py <tarvonctl> <tarvo-nmos>
import json
import subprocess
import sys
import tempfile
import time

import websocket  # python3-websocket

sys.dont_write_bytecode = True  # nothing written beside the module
from nmos_support import check, exit_status, serve_converters, stop  # noqa: E402

tarvonctl, node_bin = sys.argv[1], sys.argv[2]
CONVERTER_OID, WORD = 4, {"level": 3, "index": 15}
SERIALS = ("TVN3A-0001", "TVN3A-0002")


def word_notified(ws, seconds):
    """The settings word of the first notification of it within seconds, else None."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        ws.settimeout(max(0.05, deadline - time.monotonic()))
        try:
            message = json.loads(ws.recv())
        except websocket.WebSocketTimeoutException:
            return None
        for n in message.get("notifications", []):
            if n["oid"] == CONVERTER_OID and n["eventData"]["propertyId"] == WORD:
                return n["eventData"]["value"]
    return None


with tempfile.TemporaryDirectory() as work:
    sims, node, port, env, devices = serve_converters(tarvonctl, node_bin, work, SERIALS)
    try:
        check(len(devices) == 2, f"both converters are devices of the node ({len(devices)})")
        hrefs = {d["label"]: d["controls"][0]["href"] for d in devices}
        for serial in SERIALS:
            if serial not in hrefs:
                continue
            ws = websocket.create_connection(hrefs[serial], timeout=5)
            ws.send(json.dumps({"messageType": 3, "subscriptions": [CONVERTER_OID]}))
            word_notified(ws, 0.5)  # the subscription's answer, and the read it starts
            subprocess.run([tarvonctl, "-d", "serial:" + serial, "set", "view-mode=full"], env=env, check=True,
                           capture_output=True, timeout=30)
            now = word_notified(ws, 5)
            check(now == 0x050499B9, f"a set by tarvonctl on {serial} reaches its subscriber alone ({now})")
            ws.close()
        check(node.poll() is None, "the node is still running")
    finally:
        stop(node, *sims)

sys.exit(exit_status())
