#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
# tarvo-nmos as a controller and the other tools meet it: a virtual converter, the
# node, a WebSocket client, and tarvonctl reading and changing the converter.
#   session_test.py <tarvonctl> <tarvo-nmos>
import json
import os
import subprocess
import sys
import tempfile
import time

import websocket  # python3-websocket

sys.dont_write_bytecode = True  # nothing written beside the module
from nmos_support import check, exit_status, free_port, node_devices, simulate, stop, wait_for  # noqa: E402

tarvonctl, node_bin = sys.argv[1], sys.argv[2]


def tarvonctl_json(env, *args):
    out = subprocess.run([tarvonctl, "--json", "-d", "serial:TVN3A-0001", *args], env=env, check=True,
                         capture_output=True, text=True, timeout=30).stdout
    data = json.loads(out)
    return data[0] if isinstance(data, list) else data


class Controller:
    def __init__(self, url):
        self.ws = websocket.create_connection(url, timeout=5)
        self.handle = 0
        self.notifications = []

    def receive(self, deadline):
        self.ws.settimeout(max(0.05, deadline - time.monotonic()))
        message = json.loads(self.ws.recv())
        if message["messageType"] == 2:
            self.notifications += message["notifications"]
        return message

    def call(self, oid, level, index, arguments):
        self.handle += 1
        self.ws.send(json.dumps({"messageType": 0, "commands": [{
            "handle": self.handle, "oid": oid, "methodId": {"level": level, "index": index},
            "arguments": arguments}]}))
        deadline = time.monotonic() + 10
        while True:
            message = self.receive(deadline)
            if message["messageType"] == 1:
                return message["responses"][0]["result"]

    def wait_notification(self, oid, level, index, seconds):
        deadline = time.monotonic() + seconds
        while True:
            for n in self.notifications:
                if n["oid"] == oid and n["eventData"]["propertyId"] == {"level": level, "index": index}:
                    return n["eventData"]["value"]
            try:
                self.receive(deadline)
            except websocket.WebSocketTimeoutException:
                return None


with tempfile.TemporaryDirectory() as work:
    sock = os.path.join(work, "c1")
    sim = simulate(tarvonctl, sock, "TVN3A-0001", "--switch", "0x09", "--settings", "0x050499A9")
    env = dict(os.environ, TARVO_VIRTUAL_DEVICES=sock)
    port = free_port()
    node = None
    try:
        wait_for(lambda: os.path.exists(sock), 5)
        node = subprocess.Popen([node_bin, "--port", str(port), "--interval", "200", "--no-registration"], env=env,
                                stderr=subprocess.DEVNULL)
        devices = wait_for(lambda: node_devices(port), 5) or []
        check(len(devices) == 1 and devices[0]["label"] == "TVN3A-0001", "the converter is a device of the node")
        href = devices[0]["controls"][0]["href"]
        c = Controller(href)
        c.ws.send(json.dumps({"messageType": 3, "subscriptions": [4]}))
        check(c.receive(time.monotonic() + 5) == {"messageType": 4, "subscriptions": [4]}, "subscribed")

        # A Set through the control protocol reaches the converter as tarvonctl reads it.
        result = c.call(4, 1, 2, {"id": {"level": 3, "index": 11}, "value": 3})
        check(result == {"status": 200}, f"Set of videoOutputFormat answered 200 ({result})")
        names = c.call(3, 3, 2, {"name": "TarvoVideoOutputFormat", "includeInherited": False})["value"]["items"]
        read = tarvonctl_json(env, "get")
        entry = [s for s in read["settings"] if s["label"] == "Video Output Format"][0]
        check(entry["row"] == 3 and entry["entry"] == names[3]["description"],
              f"tarvonctl reads the row set ({entry['entry']}, wanted {names[3]['name']})")
        word = c.call(4, 1, 1, {"id": {"level": 3, "index": 15}})["value"]
        check(word == read["value"], f"the settings word agrees ({word:#x}, tarvonctl {read['value']:#x})")

        # A change made by tarvonctl arrives as a notification.
        headroom = [s for s in read["settings"] if s["label"] == "Audio Headroom"][0]["row"]
        c.notifications.clear()
        tarvonctl_json(env, "set", "Audio Headroom=" + ("18dB" if headroom == 0 else "20dB"))
        value = c.wait_notification(4, 3, 7, 5)
        check(value == 1 - headroom, f"tarvonctl's change of Audio Headroom arrives as a notification ({value})")

        # Hostile input closes only its own connection.
        hostile = websocket.create_connection(href, timeout=5)
        hostile.send("x" * (128 * 1024))
        try:
            closed = hostile.recv() == ""  # the close frame
        except (websocket.WebSocketConnectionClosedException, ConnectionError):
            closed = True
        except websocket.WebSocketTimeoutException:
            closed = False
        check(closed, "a message over the limit closes its own connection")
        bad = websocket.create_connection(href, timeout=5)
        bad.send("{not json")
        error = json.loads(bad.recv())
        check(error["messageType"] == 5 and error["status"] == 400, "malformed JSON is answered by an error message")
        result = c.call(4, 1, 1, {"id": {"level": 3, "index": 7}})
        check(result == {"status": 200, "value": 1 - headroom}, "the first controller is still served")
        check(node.poll() is None, "the node is still running")
    finally:
        stop(node, sim)

sys.exit(exit_status())
