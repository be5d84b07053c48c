#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
# tarvo-nmos finds its registry by unicast DNS-SD: a small DNS server (dnslib)
# that answers PTR, SRV, TXT and A one question at a time, as a site's server
# does. Before its answer to the PTR question come two that must not be taken:
# one with another id, and one with the right id from another port. Both name a
# trap registry of higher priority. That answer says it is truncated, and the
# full list comes over TCP only. Then a domain whose only registry is down: the
# node browses again, but not in a tight loop.
#   unicast_dns_test.py <tarvonctl> <tarvo-nmos>
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

from dnslib import A, DNSHeader, DNSRecord, PTR, QTYPE, RCODE, RR, SRV, TXT

sys.dont_write_bytecode = True  # nothing written beside the module
from nmos_support import Registry, check, exit_status, simulate, stop, wait_for  # noqa: E402

tarvonctl, node_bin = sys.argv[1], sys.argv[2]
DOMAIN = "studio.test"
SERVICE = f"_nmos-register._tcp.{DOMAIN}."
DOWN = "down.test"


def posts(registry):
    """What was posted to registry: a resource's type, a heartbeat's path."""
    return [c[3]["type"] if c[3] else c[2] for c in registry.recorded() if c[1] == "POST"]


good, trap = Registry(), Registry()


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
        (DOMAIN, "good", good.port, ["api_proto=http", "api_ver=v1.2,v1.3", "api_auth=false", "pri=10"]),
        (DOMAIN, "old", trap.port, ["api_proto=http", "api_ver=v1.2", "api_auth=false", "pri=0"]),
        (DOWN, "down", CLOSED_PORT, ["api_proto=http", "api_ver=v1.3", "api_auth=false", "pri=0"])):
    rr = advertised(name, port, txt, domain)
    zone.setdefault((f"_nmos-register._tcp.{domain}.", "PTR"), []).append(rr["PTR"])
    zone[(f"{name}._nmos-register._tcp.{domain}.", "SRV")] = [rr["SRV"]]
    zone[(f"{name}._nmos-register._tcp.{domain}.", "TXT")] = [rr["TXT"]]
    zone[(f"{name}.{domain}.", "A")] = [rr["A"]]

questions, over_tcp = [], []
dns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
dns.bind(("127.0.0.1", 0))
dns_tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
dns_tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
dns_tcp.bind(("127.0.0.1", dns.getsockname()[1]))  # one port for both, as a server has
dns_tcp.listen(8)
spoofer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
spoofer.bind(("127.0.0.1", 0))


def answer(request):
    """The zone's answer to request, or NXDOMAIN."""
    qname, qtype = str(request.q.qname).lower(), QTYPE[request.q.qtype]
    reply = request.reply()
    records = zone.get((qname, qtype))
    if records is None:
        reply.header.rcode = RCODE.NXDOMAIN
    for rr in records or []:
        reply.add_answer(rr)
    return reply


def serve_tcp():
    while True:
        conn, _ = dns_tcp.accept()
        with conn:
            conn.settimeout(2)
            try:
                while True:
                    length = conn.recv(2, socket.MSG_WAITALL)
                    if len(length) < 2:
                        break
                    request = DNSRecord.parse(conn.recv(int.from_bytes(length, "big"), socket.MSG_WAITALL))
                    over_tcp.append((str(request.q.qname).lower(), QTYPE[request.q.qtype]))
                    data = answer(request).pack()
                    conn.sendall(len(data).to_bytes(2, "big") + data)
            except Exception:
                pass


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
            trap_rr = advertised("trap", trap.port,
                                 ["api_proto=http", "api_ver=v1.3", "api_auth=false", "pri=0"])
            bogus.add_answer(trap_rr["PTR"])
            for kind in ("SRV", "TXT", "A"):
                bogus.add_ar(trap_rr[kind])
            wrong_id = DNSRecord.parse(bogus.pack())
            wrong_id.header.id = (request.header.id + 1) % 65536
            dns.sendto(wrong_id.pack(), peer)
            spoofer.sendto(bogus.pack(), peer)
            time.sleep(0.05)
            truncated = request.reply()  # the list is too long for a datagram: over TCP
            truncated.header.tc = 1
            dns.sendto(truncated.pack(), peer)
            continue
        dns.sendto(answer(request).pack(), peer)


threading.Thread(target=serve_dns, daemon=True).start()
threading.Thread(target=serve_tcp, daemon=True).start()

with tempfile.TemporaryDirectory() as work:
    sock = os.path.join(work, "c1")
    sim = simulate(tarvonctl, sock, "TVN3A-0001", "--switch", "0x09")
    node = None
    log = os.path.join(work, "node.log")
    try:
        wait_for(lambda: os.path.exists(sock), 5)
        with open(log, "w") as err:
            node = subprocess.Popen([node_bin, "--port", "0", "--interval", "200",
                                     "--dns-server", f"127.0.0.1:{dns.getsockname()[1]}", "--dns-domain", DOMAIN],
                                    env=dict(os.environ, TARVO_VIRTUAL_DEVICES=sock), stderr=err)
        check(wait_for(lambda: {"node", "device"} <= set(posts(good)), 10),
              "the node and its device are registered with the registry unicast DNS-SD names")
        check(not posts(trap), "no answer with another id, or from another port, is taken (the trap got " +
              repr(posts(trap)) + ")")
        asked = set(questions)
        check({(SERVICE, "PTR"), (f"good.{SERVICE}", "SRV"), (f"good.{SERVICE}", "TXT"),
               (f"good.{DOMAIN}.", "A")} <= asked, "PTR, SRV, TXT and A asked one by one")
        check((SERVICE, "PTR") in over_tcp, "the truncated PTR answer is asked for again over TCP")
        text = open(log).read()
        check("ignored a message from 127.0.0.1" in text, "the answer with another id is logged")
        check(node.poll() is None, "the node is still running")
        stop(node)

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
        stop(node, sim)
    if exit_status():
        print("".join(open(log).readlines()[-30:]))

sys.exit(exit_status())
