#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
# tarvo-nmos against hostile peers, over real sockets beside a virtual converter:
# connections past the cap, a controller that does not read, messages over the
# size limit and malformed ones. Each must cost only its own connection while a
# well-behaved controller keeps being served.
#   hostile_test.py <tarvonctl> <tarvo-nmos>
import json
import os
import socket
import subprocess
import sys
import tempfile
import time

import websocket  # python3-websocket

sys.dont_write_bytecode = True  # nothing written beside the module
from nmos_support import check, exit_status, failures, free_port, node_devices, simulate, stop, wait_for  # noqa: E402

tarvonctl, node_bin = sys.argv[1], sys.argv[2]
MAX_CONNECTIONS = 4
MAX_MESSAGE = 64 * 1024


def get_command(handle, level=3, index=15, oid=4):
    return {"handle": handle, "oid": oid, "methodId": {"level": 1, "index": 1},
            "arguments": {"id": {"level": level, "index": index}}}


def answer(ws, seconds=10):
    """The next command response or error on ws, notifications passed over."""
    ws.settimeout(seconds)
    while True:
        message = json.loads(ws.recv())
        if message["messageType"] in (1, 5):
            return message


def served(ws, handle):
    """Whether ws still has a Get of the settings word answered."""
    try:
        ws.send(json.dumps({"messageType": 0, "commands": [get_command(handle)]}))
        message = answer(ws)
    except (OSError, websocket.WebSocketException) as e:
        print(f"     not served: {e!r}")
        return False
    return message["messageType"] == 1 and message["responses"][0]["result"]["status"] == 200


def closed(ws, seconds=10):
    """Whether the node closes ws (a close frame or the end of the stream) within seconds."""
    deadline = time.monotonic() + seconds
    try:
        while time.monotonic() < deadline:
            ws.settimeout(max(0.05, deadline - time.monotonic()))
            if ws.recv() == "":
                return True
    except (websocket.WebSocketConnectionClosedException, ConnectionError):
        return True
    except websocket.WebSocketTimeoutException:
        return False
    return False


def refused_at_once(port):
    """Whether a new connection is closed by the node without an answer."""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        try:
            s.sendall(b"GET /x-nmos/node/v1.3/ HTTP/1.1\r\nHost: x\r\n\r\n")
            return s.recv(4096) == b""
        except ConnectionError:
            return True
        except socket.timeout:
            return False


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
                                     "--max-connections", str(MAX_CONNECTIONS)], env=env, stderr=log)
        devices = wait_for(lambda: node_devices(port), 5) or []
        check(len(devices) == 1, "the converter is a device of the node")
        href = devices[0]["controls"][0]["href"]
        good = websocket.create_connection(href, timeout=5)
        check(served(good, 1), "a controller is served")

        # The cap: the controller and idle connections fill it; one more is
        # closed at once, the controller is still served, and places freed are
        # taken again.
        held = [socket.create_connection(("127.0.0.1", port), timeout=5) for _ in range(MAX_CONNECTIONS - 1)]
        time.sleep(0.3)  # accepted by the node
        check(refused_at_once(port), f"a connection past {MAX_CONNECTIONS} is closed at once")
        check(node_devices(port) is None, "the Node API is not answered past the cap")
        check(served(good, 2), "the controller is served while the cap is reached")
        for s in held:
            s.close()
        held = []
        wait_for(lambda: node_devices(port) is not None, 5)
        check(node_devices(port) is not None, "the Node API is answered once the idle connections have gone")
        others = [websocket.create_connection(href, timeout=5) for _ in range(MAX_CONNECTIONS - 1)]
        check(all(served(ws, 3) for ws in others), "every place freed serves a controller again")
        for ws in others:
            ws.close()

        # A controller that does not read: it asks for the class manager's
        # classes (most of a megabyte an answer) again and again; the node
        # closes it once its answers pile up, long before they are all sent.
        time.sleep(0.3)
        greedy = websocket.create_connection(href, timeout=5,
                                             sockopt=((socket.SOL_SOCKET, socket.SO_RCVBUF, 4096),))
        classes = json.dumps({"messageType": 0, "commands": [
            get_command(i + 1, level=3, index=1, oid=3) for i in range(64)]})
        sent = 0
        for _ in range(48):
            try:
                greedy.send(classes)
                sent += 1
            except (OSError, websocket.WebSocketException):
                break

        def cut_off():
            with open(log_path) as log:
                return "behind; closing it" in log.read()
        cut = wait_for(cut_off, 10, 0.1)
        check(cut, f"a controller that does not read is closed (after {sent} requests)")
        check(served(good, 4), "the other controller is served meanwhile")
        greedy.close()

        # Message size: one of exactly the limit is answered, one byte more
        # closes that connection alone.
        at_limit = websocket.create_connection(href, timeout=5)
        text = json.dumps({"messageType": 0, "commands": [get_command(5)]})
        at_limit.send(text + " " * (MAX_MESSAGE - len(text)))
        message = answer(at_limit)
        check(message["messageType"] == 1 and message["responses"][0]["result"]["status"] == 200,
              f"a message of {MAX_MESSAGE} bytes is answered")
        at_limit.send(text + " " * (MAX_MESSAGE + 1 - len(text)))
        check(closed(at_limit), f"a message of {MAX_MESSAGE + 1} bytes closes its connection")
        check(served(good, 6), "the other controller is served after the oversized message")

        # Malformed messages are answered on their own connection, which goes on.
        deep = 20000
        malformed = [  # what, the message, the type and status of the answer (a command's when type 1)
            ("not JSON", "{not json", 5, 400),
            ("a truncated message", text[:-3], 5, 400),
            ("an array", "[]", 5, 400),
            ("a string messageType", '{"messageType":"0","commands":[]}', 5, 400),
            ("an unknown message type", '{"messageType":99}', 5, 400),
            ("invalid UTF-8 in a string", b'{"messageType":0,"x":"\xff\xfe"}', 5, 400),
            ("a handle out of range",
             json.dumps({"messageType": 0, "commands": [dict(get_command(1), handle=70000)]}), 5, 400),
            ("65 commands",
             json.dumps({"messageType": 0, "commands": [get_command(i + 1) for i in range(65)]}), 5, 413),
            (f"a value nested {deep} deep",
             '{"messageType":0,"commands":[{"handle":7,"oid":4,"methodId":{"level":1,"index":2},'
             '"arguments":{"id":{"level":3,"index":1},"value":' + "[" * deep + "]" * deep + '}}]}', 1, 417),
        ]
        bad = websocket.create_connection(href, timeout=5)
        for what, payload, kind, status in malformed:
            try:
                if isinstance(payload, bytes):
                    bad.send(payload, opcode=websocket.ABNF.OPCODE_BINARY)
                else:
                    bad.send(payload)
                message = answer(bad)
                got = message.get("status") if message["messageType"] == 5 else \
                    message["responses"][0]["result"]["status"]
                ok = message["messageType"] == kind and got == status
            except (OSError, websocket.WebSocketException, ValueError) as e:
                message, ok = repr(e), False
            check(ok, f"{what} is answered by an error {status} ({message})")
        check(served(bad, 8), "the connection that sent them is still served")
        check(served(good, 9), "the other controller is served")
        check(node.poll() is None, "the node is still running")
    finally:
        for s in held:
            s.close()
        stop(node, sim)
        if failures:
            with open(log_path) as log:
                print("--- the node's log\n" + log.read())

sys.exit(exit_status())
