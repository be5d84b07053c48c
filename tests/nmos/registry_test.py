#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
# tarvo-nmos and a registry: a small Registration API that records what the node
# sends, a virtual converter plugged in, unplugged and plugged in again, and a
# registry that loses the node.
#   registry_test.py <tarvonctl> <tarvo-nmos>
import os
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # nothing written beside the module
from nmos_support import Registry, check, exit_status, simulate, stop, wait_for  # noqa: E402

tarvonctl, node_bin = sys.argv[1], sys.argv[2]
registry = Registry()
posted = registry.posted

with tempfile.TemporaryDirectory() as work:
    sock = os.path.join(work, "c1")
    converter = (tarvonctl, sock, "TVN3A-0001", "--switch", "0x09")
    sim = simulate(*converter)
    env = dict(os.environ, TARVO_VIRTUAL_DEVICES=sock)
    node = None
    try:
        wait_for(lambda: os.path.exists(sock), 5)
        start = time.monotonic()
        node = subprocess.Popen([node_bin, "--port", "0", "--interval", "200", "--registry", registry.url], env=env,
                                stderr=subprocess.DEVNULL)
        check(wait_for(lambda: posted("node", start) and posted("device", start), 5),
              "the node and the converter's device are registered")
        node_post = next(c for c in registry.recorded() if c[3] and c[3]["type"] == "node")
        device_post = next(c for c in registry.recorded() if c[3] and c[3]["type"] == "device")
        check(node_post[0] <= device_post[0], "the node is registered before its device")

        stop(sim)
        unplugged = time.monotonic()
        check(wait_for(lambda: any(c[1] == "DELETE" and "/resource/devices/" in c[2] and c[0] >= unplugged
                                   for c in registry.recorded()), 3), "an unplugged converter's device is deleted")

        sim = simulate(*converter)
        plugged = time.monotonic()
        check(wait_for(lambda: posted("device", plugged), 4), "a converter plugged in again is registered again")

        check(wait_for(lambda: any("/health/nodes/" in c[2] for c in registry.recorded()), 7),
              "the node sends heartbeats")
        registry.forget.set()
        check(wait_for(lambda: not registry.forget.is_set(), 7), "a heartbeat after the registry lost the node")
        # From the 404 on: the node may register again before this test looks.
        lost = registry.forgotten[0] if registry.forgotten else time.monotonic()
        check(wait_for(lambda: posted("node", lost) and posted("device", lost), 3),
              "a registry that lost the node is given the node and its device again")
        check(node.poll() is None, "the node is still running")
    finally:
        stop(node, sim)
        registry.shutdown()

sys.exit(exit_status())
