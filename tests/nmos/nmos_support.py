# SPDX-License-Identifier: GPL-3.0-or-later
"""What the node's tests and bench/nmos_targets.py share: checks that are
counted, waiting within a bound, a free port, a virtual converter, the node's
device list, a small Registration API that records what the node sends, and
ending the processes a test started.

Import it with sys.dont_write_bytecode set: nothing may be written beside it."""
import http.server
import json
import os
import socket
import subprocess
import threading
import time
import urllib.request

failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        failures.append(what)


def exit_status():
    return 1 if failures else 0


def wait_for(predicate, seconds, step=0.05):
    """predicate's first true value within seconds, else None."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        found = predicate()
        if found:
            return found
        time.sleep(step)
    return None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def simulate(tarvonctl, sock, serial, *extra):
    """A virtual converter serving on sock; wait_for(lambda: os.path.exists(sock), ...) before using it."""
    return subprocess.Popen([tarvonctl, "simulate", "--socket", sock, "--serial", serial, *extra],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def node_devices(port):
    """The Node API's devices, or None while it does not answer."""
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/x-nmos/node/v1.3/devices/", timeout=5) as r:
            return json.load(r)
    except OSError:
        return None


def serve_converters(tarvonctl, node_bin, work, serials, *options):
    """Virtual converters of these serials (USB control on) in work, and a node serving them with
    no registry: (sims, node, port, env, devices). env reaches the converters (for tarvonctl);
    devices is [] unless the Node API listed them all within 5 s. The caller stops node and sims."""
    socks = [os.path.join(work, f"c{i + 1}") for i in range(len(serials))]
    sims = [simulate(tarvonctl, s, serial, "--switch", "0x09") for s, serial in zip(socks, serials)]
    env = dict(os.environ, TARVO_VIRTUAL_DEVICES=":".join(socks))
    port = free_port()
    wait_for(lambda: all(os.path.exists(s) for s in socks), 5)
    node = subprocess.Popen([node_bin, "--port", str(port), "--interval", "200", "--no-registration", *options],
                            env=env, stderr=subprocess.DEVNULL)
    devices = wait_for(lambda: (lambda d: d if d and len(d) == len(serials) else None)(node_devices(port)), 5) or []
    return sims, node, port, env, devices


def stop(*processes):
    """Ends each process started (None for one that was not) and waits for it."""
    for p in processes:
        if p:
            p.terminate()
            p.wait(timeout=10)


class Registry:
    """A Registration API on a free port, serving until shutdown(). Every request
    is recorded in calls as (time, method, path, posted resource or None).
    forget.set() has the next heartbeat answered 404, as a registry that lost
    the node answers it (the time is kept in forgotten). keep_alive serves
    HTTP/1.1, so that a client may reuse its connection. resource_status, when
    set, answers every POST of a resource with it (a registry that refuses or fails).
    tls, an ssl.SSLContext for a server, serves HTTPS on 127.0.0.1 (url names localhost).
    holds: the registry still holds an earlier registration of the node, so it
    answers the node's POST 200 until the node is deleted. heartbeat_status,
    when set, answers every heartbeat with it (a registry that fails the node)."""

    def __init__(self, keep_alive=False, resource_status=None, tls=None, holds=False):
        self.calls = []
        self.resource_status = resource_status
        self.holds = holds
        self.heartbeat_status = None
        self.lock = threading.Lock()
        self.forget = threading.Event()
        self.forgotten = []
        registry = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1" if keep_alive else "HTTP/1.0"

            def log_message(self, *args):
                pass

            def answer(self, status):
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", "2")
                self.end_headers()
                self.wfile.write(b"{}")

            def do_POST(self):
                now = time.monotonic()
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                resource = json.loads(body) if body else None
                with registry.lock:
                    registry.calls.append((now, "POST", self.path, resource))
                if "/health/nodes/" in self.path and registry.forget.is_set():
                    registry.forgotten.append(time.monotonic())
                    registry.forget.clear()
                    self.answer(404)
                elif "/health/nodes/" in self.path and registry.heartbeat_status:
                    self.answer(registry.heartbeat_status)
                elif resource and registry.holds and resource["type"] == "node":
                    self.answer(200)
                elif resource and registry.resource_status:
                    self.answer(registry.resource_status)
                else:
                    self.answer(201 if resource else 200)

            def do_DELETE(self):
                with registry.lock:
                    registry.calls.append((time.monotonic(), "DELETE", self.path, None))
                    if "/resource/nodes/" in self.path:
                        registry.holds = False
                self.answer(204)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}"
        if tls:
            self.server.socket = tls.wrap_socket(self.server.socket, server_side=True)
            self.url = f"https://localhost:{self.port}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def recorded(self):
        with self.lock:
            return list(self.calls)

    def posted(self, kind, since=0.0):
        """The first resource of type kind posted since then, else None."""
        return next((c[3] for c in self.recorded() if c[1] == "POST" and c[3] and c[3]["type"] == kind
                     and c[0] >= since), None)

    def shutdown(self):
        self.server.shutdown()
        self.server.server_close()
