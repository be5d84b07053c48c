#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
# tarvo-nmos over TLS, with certificates made here by openssl: HTTPS and WSS with
# an RSA and an ECDSA chain (the client's suites choosing), TLS 1.2 and 1.3 only,
# no plain HTTP on the TLS port, hrefs that say https and wss, a SIGHUP that
# swaps the certificate for new connections and keeps it when the new file is
# bad, and registries whose certificate does not check out refused. Then by
# unicast DNS-SD (a small dnslib server): a node with TLS takes the registry
# advertised with api_proto=https, its certificate checked against the SRV
# target's name, and not the plain one of a lower priority. Last, what a node
# serves but warns of: an expired certificate, a key every user may read.
#   tls_test.py <tarvonctl> <tarvo-nmos>
import json
import os
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

import warnings

import websocket  # python3-websocket
from dnslib import A, DNSRecord, PTR, QTYPE, RCODE, RR, SRV, TXT  # python3-dnslib

sys.dont_write_bytecode = True  # nothing written beside the module
from nmos_support import Registry, check, failures, exit_status, free_port, simulate, stop, wait_for  # noqa: E402

tarvonctl, node_bin = sys.argv[1], sys.argv[2]
warnings.filterwarnings("ignore", "ssl.TLSVersion.TLSv1_1", DeprecationWarning)  # asked for on purpose


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=60)


class Pki:
    """A CA in dir, and certificates for names it signs (or another CA does)."""

    def __init__(self, work, name):
        self.work = work
        self.key = os.path.join(work, name + ".ca.key")
        self.cert = os.path.join(work, name + ".ca.pem")
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                self.key, "-out", self.cert, "-days", "2", "-subj", "/CN=" + name + " CA")

    def issue(self, stem, kind, dns="localhost"):
        """stem.pem (the certificate, then the CA) and stem.key, for dns, an "rsa" or "ec" key."""
        key, csr, leaf = (os.path.join(self.work, stem + ext) for ext in (".key", ".csr", ".leaf"))
        new_key = ["-newkey", "rsa:2048"] if kind == "rsa" else ["-newkey", "ec", "-pkeyopt",
                                                                  "ec_paramgen_curve:P-256"]
        openssl("req", *new_key, "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=" + dns)
        ext = os.path.join(self.work, stem + ".ext")
        with open(ext, "w") as f:
            f.write(f"subjectAltName=DNS:{dns}\nextendedKeyUsage=serverAuth\n")
        openssl("x509", "-req", "-in", csr, "-CA", self.cert, "-CAkey", self.key, "-CAcreateserial", "-out", leaf,
                "-days", "2", "-extfile", ext)
        chain = os.path.join(self.work, stem + ".pem")
        with open(chain, "w") as out, open(leaf) as a, open(self.cert) as b:
            out.write(a.read() + b.read())
        return chain, key


    def issue_expired(self, stem):
        """stem.pem and stem.key, an ECDSA certificate for localhost valid only on 1 January 2020."""
        key, csr, leaf = (os.path.join(self.work, stem + ext) for ext in (".key", ".csr", ".pem"))
        openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", csr,
                "-subj", "/CN=localhost")
        db, config = os.path.join(self.work, "index.txt"), os.path.join(self.work, "ca.cnf")
        open(db, "w").close()
        with open(config, "w") as f:
            f.write(f"[ca]\ndefault_ca=c\n[c]\ndatabase={db}\nnew_certs_dir={self.work}\nrand_serial=yes\n"
                    "default_md=sha256\npolicy=p\n[p]\ncommonName=supplied\n")
        openssl("ca", "-batch", "-config", config, "-cert", self.cert, "-keyfile", self.key, "-in", csr, "-out", leaf,
                "-startdate", "20200101000000Z", "-enddate", "20200102000000Z", "-notext")
        return leaf, key


def leaf_der(chain):
    with open(chain) as f:
        text = f.read()
    return ssl.PEM_cert_to_DER_cert(text[:text.index("-----END CERTIFICATE-----") + 25])


def served_certificate(port, ca, cipher=None, version=None):
    """The DER certificate the node serves to a client offering only cipher (TLS 1.2) or version; None when
    the handshake fails."""
    ctx = ssl.create_default_context(cafile=ca)
    if cipher:
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        ctx.set_ciphers(cipher)
    if version:
        ctx.minimum_version = ctx.maximum_version = version
        if version < ssl.TLSVersion.TLSv1_2:
            ctx.set_ciphers("DEFAULT:@SECLEVEL=0")  # this client's own floor, so that it can ask at all
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as raw:
            with ctx.wrap_socket(raw, server_hostname="localhost") as tls:
                return tls.getpeercert(binary_form=True)
    except (ssl.SSLError, OSError):
        return None


def get(url, ca):
    ctx = ssl.create_default_context(cafile=ca)
    with urllib.request.urlopen(url, timeout=5, context=ctx) as r:
        return r.headers, json.load(r)


def dns_server(zone):
    """A DNS server on a free UDP port answering from zone, {(name, type): [RR]}; its port."""
    server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    server.bind(("127.0.0.1", 0))

    def serve():
        while True:
            data, peer = server.recvfrom(4096)
            try:
                request = DNSRecord.parse(data)
            except Exception:
                continue
            reply = request.reply()
            records = zone.get((str(request.q.qname).lower(), QTYPE[request.q.qtype]))
            if records is None:
                reply.header.rcode = RCODE.NXDOMAIN
            for rr in records or []:
                reply.add_answer(rr)
            server.sendto(reply.pack(), peer)

    threading.Thread(target=serve, daemon=True).start()
    return server.getsockname()[1]


def advertise(zone, domain, instance, port, proto, pri):
    """A registry's PTR, SRV, TXT and A records in zone; its host is INSTANCE.DOMAIN."""
    service, host = f"_nmos-register._tcp.{domain}.", f"{instance}.{domain}."
    full = instance + "." + service
    zone.setdefault((service, "PTR"), []).append(RR(service, QTYPE.PTR, rdata=PTR(full), ttl=60))
    zone[(full, "SRV")] = [RR(full, QTYPE.SRV, rdata=SRV(0, 0, port, host), ttl=60)]
    txt = [f"api_proto={proto}", "api_ver=v1.3", "api_auth=false", f"pri={pri}"]
    zone[(full, "TXT")] = [RR(full, QTYPE.TXT, rdata=TXT([t.encode() for t in txt]), ttl=60)]
    zone[(host, "A")] = [RR(host, QTYPE.A, rdata=A("127.0.0.1"), ttl=60)]


def plain_answers(port):
    """Whether a plain HTTP request on port gets an HTTP answer."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            s.sendall(b"GET /x-nmos/ HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
            return s.recv(64).startswith(b"HTTP/1.1 200")
    except OSError:
        return False


class Log:
    """The node's stderr, gathered by a thread."""

    def __init__(self, stream):
        self.lines = []
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for line in stream:
            self.lines.append(line.rstrip("\n"))

    def has(self, text):
        return any(text in line for line in self.lines)


with tempfile.TemporaryDirectory() as work:
    pki = Pki(work, "site")
    stranger = Pki(work, "stranger")
    rsa_cert, rsa_key = pki.issue("rsa", "rsa")
    ec_cert, ec_key = pki.issue("ec", "ec")
    rsa_der, ec_der = leaf_der(rsa_cert), leaf_der(ec_cert)

    def registry_context(chain, key):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(chain, key)
        return ctx

    # Registries in order of preference: one whose CA the node does not trust, one with the
    # site's CA but another name, then a good one.
    untrusted = Registry(tls=registry_context(*stranger.issue("untrusted", "ec")))
    misnamed = Registry(tls=registry_context(*pki.issue("misnamed", "ec", dns="elsewhere.example")))
    trusted = Registry(tls=registry_context(*pki.issue("registry", "ec")))

    sock = os.path.join(work, "c1")
    sim = simulate(tarvonctl, sock, "TVN3A-0001", "--switch", "0x09", "--settings", "0x050499A9")
    env = dict(os.environ, TARVO_VIRTUAL_DEVICES=sock)
    port, plain_port = free_port(), free_port()
    node = log = None
    try:
        wait_for(lambda: os.path.exists(sock), 5)
        node = subprocess.Popen([node_bin, "--port", str(port), "--interval", "200", "--advertise", "localhost",
                                 "--tls-certificate", rsa_cert, "--tls-key", rsa_key,
                                 "--tls-certificate", ec_cert, "--tls-key", ec_key, "--tls-ca", pki.cert,
                                 "--plain-port", str(plain_port),
                                 "--registry", untrusted.url, "--registry", misnamed.url, "--registry", trusted.url],
                                env=env, stderr=subprocess.PIPE, text=True)
        log = Log(node.stderr)
        base = f"https://localhost:{port}/x-nmos/node/v1.3"

        def devices():
            try:
                return get(base + "/devices/", pki.cert)[1]
            except OSError:
                return None

        found = wait_for(devices, 10) or []
        check(len(found) == 1, "the Node API answers over HTTPS, its certificate checked")

        # Each certificate kind, chosen by the client's suites; TLS 1.3; nothing older, nothing weak.
        for what, cipher, want in [("ECDSA", "ECDHE-ECDSA-AES128-GCM-SHA256", ec_der),
                                   ("RSA", "ECDHE-RSA-AES128-GCM-SHA256", rsa_der)]:
            check(served_certificate(port, pki.cert, cipher=cipher) == want,
                  f"a client offering only {cipher} is served the {what} certificate")
        check(served_certificate(port, pki.cert, version=ssl.TLSVersion.TLSv1_3) in (rsa_der, ec_der),
              "TLS 1.3 is served")
        check(served_certificate(port, pki.cert, version=ssl.TLSVersion.TLSv1_1) is None, "TLS 1.1 is refused")
        check(served_certificate(port, pki.cert, cipher="AES128-GCM-SHA256") is None,
              "a suite without forward secrecy is refused")

        # Plain HTTP: refused on the TLS port, served on --plain-port only.
        check(not plain_answers(port), "plain HTTP on the TLS port gets no answer")
        check(plain_answers(plain_port), "plain HTTP is served on --plain-port")

        headers, node_self = get(base + "/self", pki.cert)
        check(node_self["href"] == f"https://localhost:{port}/", "the node's href is https")
        check([e["protocol"] for e in node_self["api"]["endpoints"]] == ["https"], "api.endpoints say https")
        check(headers.get("Strict-Transport-Security") == "max-age=31536000", "HTTPS answers carry HSTS")
        href = found[0]["controls"][0]["href"] if found else ""
        check(href == f"wss://localhost:{port}/x-nmos/ncp/v1.0/TVN3A-0001", "the control href is wss")
        controls = found[0]["controls"] if found else []
        others = [c["href"] for c in controls if c["type"] != "urn:x-nmos:control:ncp/v1.0"]
        check(others and all(h.startswith("https://") for h in others),
              f"every other control's href (the Configuration API) is https: {others}")
        ws = websocket.create_connection(href, timeout=5, sslopt={"ca_certs": pki.cert})
        ws.send(json.dumps({"messageType": 0, "commands": [{"handle": 1, "oid": 1, "methodId": {"level": 1, "index": 1},
                                                            "arguments": {"id": {"level": 1, "index": 5}}}]}))
        answer = json.loads(ws.recv())
        check(answer.get("responses", [{}])[0].get("result", {}).get("value") == "root",
              "a command over WSS is answered: " + json.dumps(answer)[:200])
        ws.close()
        try:
            websocket.create_connection(f"ws://127.0.0.1:{port}/x-nmos/ncp/v1.0/TVN3A-0001", timeout=5).close()
            check(False, "a plain WebSocket on the TLS port is refused")
        except (websocket.WebSocketException, OSError):
            check(True, "a plain WebSocket on the TLS port is refused")

        # A new RSA certificate takes over on SIGHUP, for new connections.
        new_cert, new_key = pki.issue("rsa-new", "rsa")
        os.replace(new_cert, rsa_cert)
        os.replace(new_key, rsa_key)
        new_der = leaf_der(rsa_cert)
        node.send_signal(signal.SIGHUP)
        check(wait_for(lambda: log.has("certificates read again"), 5) is not None, "SIGHUP reads the certificates")
        check(served_certificate(port, pki.cert, cipher="ECDHE-RSA-AES128-GCM-SHA256") == new_der,
              "a new connection after SIGHUP is served the new certificate")
        # A bad file at the next SIGHUP is logged, and the certificate in use kept.
        with open(rsa_cert, "w") as f:
            f.write("not a certificate\n")
        node.send_signal(signal.SIGHUP)
        check(wait_for(lambda: log.has(f"the certificates in use are kept: {rsa_cert}: not a PEM certificate chain"), 5)
              is not None,
              "a bad certificate file at SIGHUP is logged by name")
        check(served_certificate(port, pki.cert, cipher="ECDHE-RSA-AES128-GCM-SHA256") == new_der,
              "the certificate in use is kept after a bad one")
        check(node.poll() is None, "the node keeps running")

        # Registration: the untrusted and the misnamed registry refused, in the log, and never sent a request.
        check(wait_for(lambda: trusted.posted("node"), 20) is not None, "the node registers with the trusted registry")
        check(not untrusted.recorded() and not misnamed.recorded(), "registries that fail the check get no request")
        check(log.has(f"127.0.0.1:{untrusted.port} (its certificate was refused: self-signed certificate in"),
              "the untrusted registry's refusal is logged")
        check(log.has(f"127.0.0.1:{misnamed.port} (its certificate was refused: hostname mismatch"),
              "the misnamed registry's refusal is logged")
        stop(node)
        node = None

        # Found by DNS-SD: the HTTPS registry, checked against its SRV target's name, not the plain one.
        domain = "studio.test"
        plain = Registry()
        secure = Registry(tls=registry_context(*pki.issue("secure", "ec", dns="secure." + domain)))
        zone = {}
        advertise(zone, domain, "plain", plain.port, "http", 0)
        advertise(zone, domain, "secure", secure.port, "https", 10)
        node = subprocess.Popen([node_bin, "--port", "0", "--interval", "200", "--tls-certificate", ec_cert,
                                 "--tls-key", ec_key, "--tls-ca", pki.cert,
                                 "--dns-server", f"127.0.0.1:{dns_server(zone)}", "--dns-domain", domain],
                                env=env, stderr=subprocess.PIPE, text=True)
        log = Log(node.stderr)
        check(wait_for(lambda: secure.posted("node"), 15) is not None,
              "a node with TLS registers with the registry DNS-SD names with api_proto=https")
        check(not plain.recorded(), "and sends nothing to the plain one, of a lower priority")
        secure.shutdown()
        plain.shutdown()
        stop(node)
        node = None

        # Served, but said at start: an expired certificate, a private key every user may read.
        old_cert, old_key = pki.issue_expired("expired")
        open_cert, open_key = pki.issue("open", "rsa")
        os.chmod(open_key, 0o644)
        node = subprocess.Popen([node_bin, "--port", str(port), "--no-registration", "--tls-certificate", old_cert,
                                 "--tls-key", old_key, "--tls-certificate", open_cert, "--tls-key", open_key],
                                env=env, stderr=subprocess.PIPE, text=True)
        log = Log(node.stderr)
        check(wait_for(lambda: log.has(old_cert + ": the certificate has expired"), 5) is not None,
              "an expired certificate is told at start")
        check(log.has(open_key + ": every user of this machine may read this private key"),
              "a private key every user may read is told at start")
        check(not log.has(old_key + ": every user"), "a key only its owner reads is not")
    finally:
        stop(node, sim)
        if failures and log:
            print("the node's log:\n  " + "\n  ".join(log.lines))
        for r in (untrusted, misnamed, trusted):
            r.shutdown()

sys.exit(exit_status())
