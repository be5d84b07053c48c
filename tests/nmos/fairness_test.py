#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
# tarvo-nmos's connections under clients that hold them: one address cannot take
# every place; a request dripped or never sent, a control connection that sends
# no command and holds no subscription, one that answers no ping: each closed
# within its bound, while a subscribed controller that answers pings is kept;
# and the WebSocket's Origin checked before the upgrade.
#   fairness_test.py <tarvonctl> <tarvo-nmos>
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

import websocket  # python3-websocket

sys.dont_write_bytecode = True  # nothing written beside the module
from nmos_support import check, exit_status, failures, free_port, node_devices, simulate, stop, wait_for  # noqa: E402

tarvonctl, node_bin = sys.argv[1], sys.argv[2]
PER_CLIENT = 3
IDLE = 4  # s: pings after 1 s of silence, closed after 2 s of it; no command or subscription: 4 s
REQUEST = 2  # s
ALLOWED = "http://panel.example:8000"


def connect(port, source="127.0.0.1"):
    s = socket.create_connection(("127.0.0.1", port), timeout=5, source_address=(source, 0))
    return s


def closed_within(s, seconds):
    """Whether the node ends the connection s within seconds (what it sends before is read and dropped)."""
    deadline = time.monotonic() + seconds
    try:
        while time.monotonic() < deadline:
            s.settimeout(max(0.05, deadline - time.monotonic()))
            if s.recv(4096) == b"":
                return True
    except ConnectionError:
        return True
    except socket.timeout:
        return False
    return False


def api_answered(port, source):
    try:
        with connect(port, source) as s:
            s.sendall(b"GET /x-nmos/node/v1.3/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            return s.recv(4096).startswith(b"HTTP/1.1 200")
    except OSError:
        return False


def upgrade_status(port, path, headers):
    """The status of a WebSocket upgrade to path sent with these extra headers."""
    with connect(port) as s:
        request = (f"GET {path} HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n")
        for name, value in headers.items():
            request += f"{name}: {value}\r\n"
        s.sendall((request + "\r\n").encode())
        s.settimeout(5)
        line = s.recv(4096).split(b"\r\n")[0].decode()
        return int(line.split()[1])


with tempfile.TemporaryDirectory() as work:
    sock = os.path.join(work, "c1")
    sim = simulate(tarvonctl, sock, "TVN3A-0001")
    env = dict(os.environ, TARVO_VIRTUAL_DEVICES=sock)
    port = free_port()
    log_path = os.path.join(work, "node.log")
    node = None
    held = []
    try:
        wait_for(lambda: os.path.exists(sock), 5)
        with open(log_path, "w") as log:
            node = subprocess.Popen([node_bin, "--port", str(port), "--no-registration",
                                     "--max-per-client", str(PER_CLIENT), "--idle-seconds", str(IDLE),
                                     "--request-seconds", str(REQUEST), "--allow-origin", ALLOWED + "/"],
                                    env=env, stderr=log)
        devices = wait_for(lambda: node_devices(port), 5) or []
        check(len(devices) == 1, "the converter is a device of the node")
        href = devices[0]["controls"][0]["href"]
        path = href[href.index("/", len("ws://")):]

        # One address holds its share; past it, it is refused, and another address is served.
        held = [connect(port, "127.0.0.2") for _ in range(PER_CLIENT)]
        time.sleep(0.3)
        extra = connect(port, "127.0.0.2")
        check(closed_within(extra, 1), f"a connection past {PER_CLIENT} from one address is closed at once")
        extra.close()
        check(api_answered(port, "127.0.0.3"), "another address is served meanwhile")
        check(sum(1 for line in open(log_path) if "--max-per-client" in line) == 1, "the cap is logged once")

        # Those held sent nothing, and a request dripped never completes: both closed in REQUEST s.
        drip = connect(port, "127.0.0.4")
        stop_drip = threading.Event()

        def dripping():
            for byte in b"GET /x-nmos/node/v1.3/ HTTP/1.1\r\nHost: x\r\nX-Padding: " + b"a" * 1000:
                if stop_drip.wait(0.2):
                    return
                try:
                    drip.send(bytes([byte]))
                except OSError:
                    return
        threading.Thread(target=dripping, daemon=True).start()
        check(all(closed_within(s, REQUEST + 1.5) for s in held),
              f"connections that send no request are closed within {REQUEST} s")
        check(closed_within(drip, REQUEST + 1.5), f"a request dripped a byte at a time is closed within {REQUEST} s")
        stop_drip.set()
        for s in held + [drip]:
            s.close()
        held = []
        check(api_answered(port, "127.0.0.2"), "the address is served again once its connections are gone")

        # Control connections: one subscribed that answers pings (recv does) is kept; one that
        # sends nothing is closed after IDLE s; one subscribed that answers no ping after IDLE/2 s.
        subscribe = json.dumps({"messageType": 3, "subscriptions": [4]})
        kept = websocket.create_connection(href, timeout=5)
        kept.send(subscribe)
        quiet = websocket.create_connection(href, timeout=5)
        deaf = websocket.create_connection(href, timeout=5)
        deaf.send(subscribe)
        opened = time.monotonic()
        kept_alive = [True]

        def keep():
            while time.monotonic() < opened + 2 * IDLE + 1:
                try:
                    kept.settimeout(0.5)
                    kept.recv()
                except websocket.WebSocketTimeoutException:
                    continue
                except (OSError, websocket.WebSocketException):
                    kept_alive[0] = False
                    return
        reader = threading.Thread(target=keep)
        reader.start()
        # The raw socket is read without a WebSocket client: pings arrive, none is answered.
        check(closed_within(deaf.sock, IDLE / 2 + 1.5), f"a controller that answers no ping is closed after {IDLE / 2} s")
        deaf_at = time.monotonic() - opened
        check(closed_within(quiet.sock, IDLE + 1.5 - (time.monotonic() - opened)),
              f"a controller with no command and no subscription is closed after {IDLE} s")
        check(deaf_at < IDLE, f"the one that answers no ping first ({deaf_at:.1f} s)")
        reader.join()
        check(kept_alive[0], f"a subscribed controller that answers pings is kept past {2 * IDLE} s")
        try:
            kept.send(json.dumps({"messageType": 0, "commands": [{
                "handle": 1, "oid": 4, "methodId": {"level": 1, "index": 1},
                "arguments": {"id": {"level": 3, "index": 15}}}]}))
            kept.settimeout(5)
            while json.loads(kept.recv())["messageType"] != 1:
                pass
            answered = True
        except (OSError, websocket.WebSocketException):
            answered = False
        check(answered, "and served")
        for ws in (kept, quiet, deaf):
            ws.close()

        # Origin: none, the node's own or one allowed is let in; a web page elsewhere is refused
        # before the upgrade, a name rebound to the node's address too.
        cases = [
            ("no Origin", {"Host": f"127.0.0.1:{port}"}, 101),
            ("an allowed Origin", {"Host": f"127.0.0.1:{port}", "Origin": ALLOWED}, 101),
            ("an allowed Origin in capitals", {"Host": f"127.0.0.1:{port}", "Origin": ALLOWED.upper()}, 101),
            ("the node's own address", {"Host": f"127.0.0.1:{port}", "Origin": f"http://127.0.0.1:{port}"}, 101),
            ("another page", {"Host": f"127.0.0.1:{port}", "Origin": "http://evil.example"}, 403),
            ("the allowed host on another port", {"Host": f"127.0.0.1:{port}", "Origin": "http://panel.example:8001"},
             403),
            ("a name rebound to the node", {"Host": f"evil.example:{port}", "Origin": f"http://evil.example:{port}"},
             403),
            ("null", {"Host": f"127.0.0.1:{port}", "Origin": "null"}, 403),
        ]
        for what, headers, status in cases:
            try:
                got = upgrade_status(port, path, headers)
            except (OSError, ValueError, IndexError) as e:
                got = repr(e)
            check(got == status, f"{what}: {status} ({got})")
        check(node.poll() is None, "the node is still running")
    finally:
        for s in held:
            s.close()
        stop(node, sim)
        if failures:
            with open(log_path) as log:
                print("--- the node's log\n" + log.read())

sys.exit(exit_status())
