#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
# Both services refuse a set alike, in the words of the one core they share:
# a converter whose USB-control state cannot be read (its answer carries the
# error flag) with rotary switch 1 at 9 is refused as unreadable, not as
# "disabled", by the Ember+ provider (its log) and the NMOS node (the Set's
# errorMessage); nothing is written either way.
#   services_alike_test.py <tarvonctl> <tarvo-nmos> <tarvo-ember>
import json
import os
import subprocess
import sys
import tempfile

import websocket  # python3-websocket

sys.dont_write_bytecode = True  # nothing written beside the module
from nmos_support import check, exit_status, free_port, node_devices, stop, wait_for  # noqa: E402

tarvonctl, node_bin, ember_bin = sys.argv[1], sys.argv[2], sys.argv[3]
probe = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ember", "probe.py")
UNREADABLE = ("could not read the USB-control state; nothing was written "
              "(the converter reported an error reading the USB-control state)")

with tempfile.TemporaryDirectory() as work:
    sock = os.path.join(work, "c1")
    # Every IICR and IICRe answer flagged: only the USB-control read looks at the flag.
    sim_log = open(os.path.join(work, "sim.log"), "w+")
    sim = subprocess.Popen([tarvonctl, "simulate", "--socket", sock, "--serial", "ALIKE001", "--switch", "0x09",
                            "--fault", "error-flag:0x01@1+"], stdout=sim_log, stderr=subprocess.STDOUT)
    env = dict(os.environ, TARVO_VIRTUAL_DEVICES=sock)
    ember = node = None
    try:
        wait_for(lambda: os.path.exists(sock), 5)
        ember_log = open(os.path.join(work, "ember.log"), "w+")
        ember_port = free_port()
        ember = subprocess.Popen([ember_bin, "--port", str(ember_port)], env=env, stderr=ember_log)
        served = subprocess.run([sys.executable, probe, str(ember_port), "ALIKE001", "1.1.10", "2"],
                                capture_output=True, text=True, timeout=60)
        check(served.returncode == 0, f"the provider answered the set ({served.stdout}{served.stderr})")
        stop(ember)
        ember = None
        ember_log.seek(0)
        refusals = [line for line in ember_log.read().splitlines() if "refused a set of ALIKE001" in line]
        check(len(refusals) == 1, f"the provider logged one refusal ({refusals})")
        ember_words = refusals[0].split(" from ", 1)[1].split(": ", 1)[1] if refusals else ""
        check(ember_words == UNREADABLE, f"the provider's words: {ember_words!r}")

        port = free_port()
        node = subprocess.Popen([node_bin, "--port", str(port), "--no-registration"], env=env,
                                stderr=subprocess.DEVNULL)
        devices = wait_for(lambda: node_devices(port), 10) or []
        check(len(devices) == 1, "the converter is a device of the node")
        ws = websocket.create_connection(devices[0]["controls"][0]["href"], timeout=30)

        def set_once():
            ws.send(json.dumps({"messageType": 0, "commands": [{
                "handle": 1, "oid": 4, "methodId": {"level": 1, "index": 2},
                "arguments": {"id": {"level": 3, "index": 10}, "value": 2}}]}))
            while True:
                message = json.loads(ws.recv())
                if message["messageType"] == 1:
                    return message["responses"][0]["result"]

        # The node lists the converter before its first read ends: a Set then
        # waits behind that read, and the set flow finds the state unreadable.
        # Once read, the core refuses at once in the same words.
        for attempt in ("behind the first read", "once read"):
            result = set_once()
            check(result.get("status") == 500, f"{attempt}: the node answers 500 ({result})")
            check(result.get("errorMessage") == UNREADABLE, f"{attempt}: the node's words: {result}")
        ws.close()
    finally:
        stop(ember, node, sim)
    sim_log.seek(0)
    writes = [line for line in sim_log.read().splitlines() if "written" in line or "released" in line]
    check(not writes, f"nothing was written ({writes})")

sys.exit(exit_status())
