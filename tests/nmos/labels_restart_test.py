#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
# Labels a controller gives a converter outlast the node: set, the node restarted
# (with --state-dir, then with systemd's STATE_DIRECTORY), read back; a damaged
# file is said once and the node serves on; without a directory they last the run.
#   labels_restart_test.py <tarvonctl> <tarvo-nmos>
import json
import os
import subprocess
import sys
import tempfile

import websocket  # python3-websocket

sys.dont_write_bytecode = True  # nothing written beside the module
from nmos_support import check, exit_status, free_port, node_devices, simulate, stop, wait_for  # noqa: E402

tarvonctl, node_bin = sys.argv[1], sys.argv[2]
USER_LABEL = {"level": 1, "index": 6}
DEVICE_NAME = {"level": 3, "index": 6}


class Controller:
    def __init__(self, url):
        self.ws = websocket.create_connection(url, timeout=5)
        self.handle = 0

    def call(self, oid, index, arguments):
        self.handle += 1
        self.ws.send(json.dumps({"messageType": 0, "commands": [{
            "handle": self.handle, "oid": oid, "methodId": {"level": 1, "index": index}, "arguments": arguments}]}))
        while True:
            message = json.loads(self.ws.recv())
            if message["messageType"] == 1:
                return message["responses"][0]["result"]

    def get(self, oid, prop):
        return self.call(oid, 1, {"id": prop}).get("value")

    def set(self, oid, prop, value):
        return self.call(oid, 2, {"id": prop, "value": value})


def serve(env, log, *options):
    """The node, and a controller of its one converter."""
    port = free_port()
    node = subprocess.Popen([node_bin, "--port", str(port), "--no-registration", *options], env=env,
                            stderr=log)
    devices = wait_for(lambda: node_devices(port), 5) or []
    return node, (Controller(devices[0]["controls"][0]["href"]) if devices else None)


with tempfile.TemporaryDirectory() as work:
    sock = os.path.join(work, "c1")
    state = os.path.join(work, "state")
    os.mkdir(state)
    sim = simulate(tarvonctl, sock, "TVN3A-0001", "--switch", "0x09")
    env = dict(os.environ, TARVO_VIRTUAL_DEVICES=sock)
    env.pop("STATE_DIRECTORY", None)
    wait_for(lambda: os.path.exists(sock), 5)
    node = None
    try:
        with open(os.path.join(work, "node.log"), "w+") as log:
            node, c = serve(env, log, "--state-dir", state)
            check(c is not None, "the node serves the converter")
            results = [c.set(4, USER_LABEL, "Camera 3 embed"), c.set(2, DEVICE_NAME, "Rack 4 left"),
                       c.set(1, USER_LABEL, "Truck B")]
            check(all(r == {"status": 200} for r in results), f"the labels are set ({results})")
            stop(node)

            node, c = serve(dict(env, STATE_DIRECTORY=state + ":/elsewhere"), log)
            got = [c.get(4, USER_LABEL), c.get(2, DEVICE_NAME), c.get(1, USER_LABEL)] if c else None
            check(got == ["Camera 3 embed", "Rack 4 left", "Truck B"],
                  f"after a restart (StateDirectory=) the labels are the ones set ({got})")
            stop(node)

            files = os.listdir(state)
            check(files == ["labels-TVN3A-0001.json"], f"one file for the converter, nothing left beside it ({files})")
            with open(os.path.join(state, files[0]), "w") as f:
                f.write('{"format": "tarvo-nmos labels", "serial": "TVN3A-0001", "labels": {"deviceName": ')
            log.seek(0, os.SEEK_END)
            start = log.tell()
            node, c = serve(env, log, "--state-dir", state)
            label = c.get(4, USER_LABEL) if c else None
            check(label == "TVN3A-0001", f"a damaged file is ignored: the converter's own label ({label})")
            check(c and c.set(4, USER_LABEL, "again") == {"status": 200}, "and the node serves on")
            log.flush()
            log.seek(start)
            said = [line for line in log.read().splitlines() if "are ignored" in line]
            check(len(said) == 1 and "not JSON" in said[0], f"said once ({said})")
            stop(node)
            node, c = serve(env, log, "--state-dir", state)
            check(c and c.get(4, USER_LABEL) == "again", "a label set after it replaced the damaged file")
            stop(node)

            node, c = serve(env, log)
            check(c and c.get(4, USER_LABEL) == "TVN3A-0001", "without a state directory nothing is read")
            stop(node)
            node = None
            p = subprocess.run([node_bin, "--no-registration", "--state-dir", os.path.join(work, "missing")],
                               env=env, capture_output=True, text=True, timeout=30)
            check(p.returncode != 0 and "--state-dir" in p.stderr, f"a missing --state-dir is refused ({p.stderr.strip()})")
    finally:
        stop(node, sim)

sys.exit(exit_status())
