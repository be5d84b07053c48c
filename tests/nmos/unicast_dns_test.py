#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
# tarvo-nmos finds its registry by unicast DNS-SD: a small DNS server (dnslib)
# that answers PTR, SRV, TXT and A one question at a time, as a site's server
# does. Before its answer to the PTR question come two that must not be taken:
# one with another id, and one with the right id from another port. Both name a
# trap registry of higher priority. Then a domain whose only registry is down:
# the node browses again, but not in a tight loop.
#   unicast_dns_test.py <tarvonctl> <tarvo-nmos>
import http.server
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

from dnslib import A, DNSHeader, DNSRecord, PTR, QTYPE, RCODE, RR, SRV, TXT

tarvonctl, node_bin = sys.argv[1], sys.argv[2]
failures = []
DOMAIN = "studio.test"
SERVICE = f"_nmos-register._tcp.{DOMAIN}."
DOWN = "down.test"


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        failures.append(what)


def registry():
    posts = []

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def answer(self, status):
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", "2")
            self.end_headers()
            self.wfile.write(b"{}")

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
            kind = json.loads(body)["type"] if body else None
            posts.append(kind or self.path)
            self.answer(201 if kind else 200)

        def do_DELETE(self):
            self.answer(204)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, posts


good, good_posts = registry()
trap, trap_posts = registry()


def advertised(instance, port, txt, domain=DOMAIN):
    """A registry's PTR, SRV, TXT and A records by type."""
    host = f"{instance}.{domain}."
    service = f"_nmos-register._tcp.{domain}."
    full = f"{instance}.{service}"
    return {
        "PTR": RR(service, QTYPE.PTR, rdata=PTR(full), ttl=60),
        "SRV": RR(full, QTYPE.SRV, rdata=SRV(0, 0, port, host), ttl=60),
        "TXT": RR(full, QTYPE.TXT, rdata=TXT([t.encode() for t in txt]), ttl=60),
        "A": RR(host, QTYPE.A, rdata=A("127.0.0.1"), ttl=60),
    }


with socket.socket() as closed:
    closed.bind(("127.0.0.1", 0))
    CLOSED_PORT = closed.getsockname()[1]  # nothing listens there once this is closed

# The zone, one record set per question: the registry to use, and one of higher
# priority that offers no v1.3; in a second domain, only a registry that is down.
zone = {}
for domain, name, port, txt in (
        (DOMAIN, "good", good.server_address[1], ["api_proto=http", "api_ver=v1.2,v1.3", "api_auth=false", "pri=10"]),
        (DOMAIN, "old", trap.server_address[1], ["api_proto=http", "api_ver=v1.2", "api_auth=false", "pri=0"]),
        (DOWN, "down", CLOSED_PORT, ["api_proto=http", "api_ver=v1.3", "api_auth=false", "pri=0"])):
    rr = advertised(name, port, txt, domain)
    zone.setdefault((f"_nmos-register._tcp.{domain}.", "PTR"), []).append(rr["PTR"])
    zone[(f"{name}._nmos-register._tcp.{domain}.", "SRV")] = [rr["SRV"]]
    zone[(f"{name}._nmos-register._tcp.{domain}.", "TXT")] = [rr["TXT"]]
    zone[(f"{name}.{domain}.", "A")] = [rr["A"]]

questions = []
dns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
dns.bind(("127.0.0.1", 0))
spoofer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
spoofer.bind(("127.0.0.1", 0))


def serve_dns():
    while True:
        data, peer = dns.recvfrom(4096)
        try:
            request = DNSRecord.parse(data)
        except Exception:
            continue
        qname, qtype = str(request.q.qname).lower(), QTYPE[request.q.qtype]
        questions.append((qname, qtype))
        if (qname, qtype) == (SERVICE, "PTR"):
            # A trap registry, complete in one message, before the real answer.
            bogus = request.reply()
            trap_rr = advertised("trap", trap.server_address[1],
                                 ["api_proto=http", "api_ver=v1.3", "api_auth=false", "pri=0"])
            bogus.add_answer(trap_rr["PTR"])
            for kind in ("SRV", "TXT", "A"):
                bogus.add_ar(trap_rr[kind])
            wrong_id = DNSRecord.parse(bogus.pack())
            wrong_id.header.id = (request.header.id + 1) % 65536
            dns.sendto(wrong_id.pack(), peer)
            spoofer.sendto(bogus.pack(), peer)
            time.sleep(0.05)
        reply = request.reply()
        records = zone.get((qname, qtype))
        if records is None:
            reply.header.rcode = RCODE.NXDOMAIN
        for rr in records or []:
            reply.add_answer(rr)
        dns.sendto(reply.pack(), peer)


threading.Thread(target=serve_dns, daemon=True).start()

with tempfile.TemporaryDirectory() as work:
    sock = os.path.join(work, "c1")
    sim = subprocess.Popen([tarvonctl, "simulate", "--socket", sock, "--serial", "TVN3A-0001", "--switch", "0x09"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    node = None
    log = os.path.join(work, "node.log")
    try:
        deadline = time.monotonic() + 5
        while not os.path.exists(sock) and time.monotonic() < deadline:
            time.sleep(0.05)
        with open(log, "w") as err:
            node = subprocess.Popen([node_bin, "--port", "0", "--interval", "200",
                                     "--dns-server", f"127.0.0.1:{dns.getsockname()[1]}", "--dns-domain", DOMAIN],
                                    env=dict(os.environ, TARVO_VIRTUAL_DEVICES=sock), stderr=err)
        deadline = time.monotonic() + 10
        while not ("node" in good_posts and "device" in good_posts) and time.monotonic() < deadline:
            time.sleep(0.05)
        check("node" in good_posts and "device" in good_posts,
              "the node and its device are registered with the registry unicast DNS-SD names")
        check(not trap_posts, "no answer with another id, or from another port, is taken (the trap got " +
              repr(trap_posts) + ")")
        asked = set(questions)
        check({(SERVICE, "PTR"), (f"good.{SERVICE}", "SRV"), (f"good.{SERVICE}", "TXT"),
               (f"good.{DOMAIN}.", "A")} <= asked, "PTR, SRV, TXT and A asked one by one")
        text = open(log).read()
        check("ignored a message from 127.0.0.1" in text, "the answer with another id is logged")
        check(node.poll() is None, "the node is still running")
        node.terminate()
        node.wait(timeout=10)

        with open(log, "w") as err:
            node = subprocess.Popen([node_bin, "--port", "0", "--interval", "200",
                                     "--dns-server", f"127.0.0.1:{dns.getsockname()[1]}", "--dns-domain", DOWN],
                                    env=dict(os.environ, TARVO_VIRTUAL_DEVICES=sock), stderr=err)
        time.sleep(4)
        browses = questions.count((f"_nmos-register._tcp.{DOWN}.", "PTR"))
        check(2 <= browses <= 6, f"a registry that is down is browsed for again about once a second ({browses} in 4 s)")
        text = open(log).read()
        check(f"cannot register with the registry at 127.0.0.1:{CLOSED_PORT}" in text and node.poll() is None,
              "the failure is logged and the node keeps running")
    finally:
        if node:
            node.terminate()
            node.wait(timeout=10)
        sim.terminate()
        sim.wait(timeout=10)
    if failures:
        print("".join(open(log).readlines()[-30:]))

sys.exit(1 if failures else 0)
