#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
# tarvo-nmos and two registries in order of preference: the first still holds an
# earlier registration of the node (perhaps with devices long gone), so the node
# deletes it and registers afresh; then the first fails the node's heartbeats,
# and the node registers with the second.
#   registry_failover_test.py <tarvonctl> <tarvo-nmos>
import os
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # nothing written beside the module
from nmos_support import Registry, check, exit_status, simulate, stop, wait_for  # noqa: E402

tarvonctl, node_bin = sys.argv[1], sys.argv[2]
HEARTBEAT = 5  # seconds, as the node sends them

first, second = Registry(holds=True), Registry()
second.forget.set()  # it never had the node: its first heartbeat there is answered 404

with tempfile.TemporaryDirectory() as work:
    sock = os.path.join(work, "c1")
    sim = simulate(tarvonctl, sock, "TVN3A-0001", "--switch", "0x09")
    env = dict(os.environ, TARVO_VIRTUAL_DEVICES=sock)
    node = None
    try:
        wait_for(lambda: os.path.exists(sock), 5)
        node = subprocess.Popen([node_bin, "--port", "0", "--interval", "200", "--registry", first.url,
                                 "--registry", second.url], env=env, stderr=subprocess.DEVNULL)
        check(wait_for(lambda: first.posted("device"), 5), "the converter's device is registered with the first")
        calls = first.recorded()
        nodes = [i for i, c in enumerate(calls) if c[1] == "POST" and c[3] and c[3]["type"] == "node"]
        node_id = calls[nodes[0]][3]["data"]["id"] if nodes else "?"
        deleted = [i for i, c in enumerate(calls) if c[1] == "DELETE" and c[2].endswith("/resource/nodes/" + node_id)]
        check(len(nodes) >= 2 and len(deleted) == 1 and nodes[0] < deleted[0] < nodes[1],
              "the registration the registry still held is deleted, and the node registered afresh "
              f"({[(c[1], c[2]) for c in calls]})")
        check(not second.recorded(), "the second registry is not asked while the first serves")

        check(wait_for(lambda: any("/health/nodes/" in c[2] for c in first.recorded()), HEARTBEAT + 2),
              "the node sends heartbeats to the first")
        first.heartbeat_status = 500
        failing = time.monotonic()
        check(wait_for(lambda: second.posted("node", failing) and second.posted("device", failing), HEARTBEAT + 3),
              "a registry that fails a heartbeat is left for the next, which is given the node and its device")
        check(node.poll() is None, "the node is still running")
    finally:
        stop(node, sim)
        first.shutdown()
        second.shutdown()

sys.exit(exit_status())
