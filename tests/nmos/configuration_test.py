#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
# The Configuration API through the real node and virtual converters: a backup
# of one converter restored onto another, as tarvonctl then reads it; a check
# that writes nothing; a restore onto a converter whose USB control is off,
# refused as a whole; bad paths and bodies answered with the right status; a
# web page's Origin refused.
#   configuration_test.py <tarvonctl> <tarvo-nmos>
import json
import os
import subprocess
import sys
import tempfile
import urllib.error
import urllib.request

sys.dont_write_bytecode = True  # nothing written beside the module
from nmos_support import check, exit_status, free_port, node_devices, simulate, stop, wait_for  # noqa: E402

tarvonctl, node_bin = sys.argv[1], sys.argv[2]


def request(method, url, body=None, raw=None, origin=None):
    """(HTTP status, parsed JSON body) of one request."""
    data = raw if raw is not None else (json.dumps(body).encode() if body is not None else None)
    headers = {"Content-Type": "application/json", **({"Origin": origin} if origin else {})}
    r = urllib.request.Request(url, method=method, data=data, headers=headers)
    try:
        with urllib.request.urlopen(r, timeout=30) as f:
            return f.status, json.loads(f.read() or b"null")
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read() or b"null")


def tarvonctl_get(env, serial):
    out = subprocess.run([tarvonctl, "--json", "-d", f"serial:{serial}", "get"], env=env, check=True,
                         capture_output=True, text=True, timeout=30).stdout
    data = json.loads(out)
    return data[0] if isinstance(data, list) else data


def validation(validations, path):
    return next((v for v in validations if v["path"] == path), None)


with tempfile.TemporaryDirectory() as work:
    socks = [os.path.join(work, f"c{i}") for i in (1, 2, 3)]
    sims = [simulate(tarvonctl, socks[0], "TVN3A-0001", "--switch", "0x09", "--settings", "0x050499A9"),
            simulate(tarvonctl, socks[1], "TVN3A-0002", "--switch", "0x09", "--settings", "0x050499A9"),
            # Rotary switch 1 not at 9: USB control off.
            simulate(tarvonctl, socks[2], "TVN3A-0003", "--switch", "0x00", "--settings", "0x050499A9")]
    env = dict(os.environ, TARVO_VIRTUAL_DEVICES=":".join(socks))
    port = free_port()
    base = f"http://127.0.0.1:{port}/x-nmos/configuration/v1.0/"
    node = None
    try:
        for s in socks:
            wait_for(lambda: os.path.exists(s), 5)
        node = subprocess.Popen([node_bin, "--port", str(port), "--interval", "200", "--no-registration",
                                 "--no-mdns"], env=env, stderr=subprocess.DEVNULL)
        devices = wait_for(lambda: (lambda d: d if d and len(d) == 3 else None)(node_devices(port)), 10) or []
        hrefs = sorted(c["href"] for d in devices for c in d["controls"]
                       if c["type"] == "urn:x-nmos:control:configuration/v1.0")
        check(hrefs == [f"{base}TVN3A-000{i}/" for i in (1, 2, 3)],
              f"each converter's device advertises its Configuration API ({hrefs})")
        one, two, three = (f"{base}TVN3A-000{i}/rolePaths/" for i in (1, 2, 3))
        # Until the first read, a setting is null.
        wait_for(lambda: request("GET", one + "root.converter/properties/3p11/value")[1].get("value") is not None, 5)

        # One property through the set flow: answered once the converter holds it.
        status, result = request("PUT", one + "root.converter/properties/3p11/value", {"value": 3})
        check((status, result) == (200, {"status": 200}), f"a setting PUT is answered when written ({status} {result})")
        status, result = request("PUT", one + "root.converter/properties/3p7/value", {"value": 0})
        check(status == 200, f"and another ({status} {result})")
        status, result = request("PUT", one + "root.converter/properties/1p6/value", {"value": "camera 4"})
        check(status == 200, f"a label PUT ({status} {result})")
        first = tarvonctl_get(env, "TVN3A-0001")
        check(first["word"] != "0x050499A9", f"tarvonctl reads the settings put ({first['word']})")

        # The backup of the first converter, restored onto the second.
        status, backup = request("GET", one + "root/bulkProperties")
        check(status == 200 and backup["status"] == 200, f"a backup is taken ({status})")
        data_set = backup["value"]
        paths = [o["path"] for o in data_set["values"]]
        check(paths == [["root"], ["root", "DeviceManager"], ["root", "ClassManager"], ["root", "converter"],
                        ["root", "IdentBeacon"]],
              f"it holds every object ({paths})")
        status, answer = request("PUT", two + "root/bulkProperties",
                                 {"arguments": {"dataSet": data_set, "recurse": True, "restoreMode": 0}})
        converter = validation(answer["value"], ["root", "converter"]) if status == 200 else None
        check(converter is not None and converter["status"] == 200 and
              not [n for n in converter["notices"] if n["noticeType"] == 400],
              f"restored onto another converter without an error ({status} {converter})")
        second = tarvonctl_get(env, "TVN3A-0002")
        check(second["word"] == first["word"],
              f"tarvonctl reads the first converter's settings on the second ({second['word']}, {first['word']})")
        status, label = request("GET", two + "root.converter/properties/1p6/value")
        check(label == {"status": 200, "value": "camera 4"}, f"and its label ({label})")
        serial = validation(answer["value"], ["root", "DeviceManager"])
        check(serial and [n["name"] for n in serial["notices"]] == ["serialNumber"] and
              serial["notices"][0]["noticeType"] == 300,
              f"a read-only value that differs (the serial number) is a warning, left as it is ({serial})")

        # A check (PATCH) of the backup onto the third converter: what a restore would meet, nothing written.
        before = tarvonctl_get(env, "TVN3A-0003")
        status, checked = request("PATCH", three + "root/bulkProperties",
                                  {"arguments": {"dataSet": data_set, "recurse": True, "restoreMode": 0}})
        converter = validation(checked["value"], ["root", "converter"]) if status == 200 else None
        errors = [n for n in converter["notices"] if n["noticeType"] == 400] if converter else []
        check(converter is not None and converter["status"] == 400 and
              sorted(n["name"] for n in errors) == ["audioHeadroom", "videoOutputFormat"] and
              all("USB" in n["noticeMessage"] for n in errors),
              f"a check says which settings USB control would refuse ({status} {converter})")
        # And one onto the first converter with a label changed: Ok, and the label not written.
        relabelled = json.loads(json.dumps(data_set))
        validation(relabelled["values"], ["root", "converter"])["values"] = [
            {"id": {"level": 1, "index": 6}, "value": "changed"}, {"id": {"level": 3, "index": 11}, "value": 0}]
        status, checked = request("PATCH", one + "root/bulkProperties",
                                  {"arguments": {"dataSet": relabelled, "recurse": True}})
        converter = validation(checked["value"], ["root", "converter"]) if status == 200 else None
        check(converter is not None and converter["status"] == 200, f"a check of good values is Ok ({converter})")
        check(request("GET", one + "root.converter/properties/1p6/value")[1].get("value") == "camera 4" and
              tarvonctl_get(env, "TVN3A-0001")["word"] == first["word"], "a check writes nothing")

        # The restore onto the third converter: refused as a whole, its label unchanged too.
        status, answer = request("PUT", three + "root/bulkProperties",
                                 {"arguments": {"dataSet": data_set, "recurse": True, "restoreMode": 0}})
        results = answer["value"] if status == 200 else []
        check(results and all(v["status"] == 400 for v in results) and
              all(v["statusMessage"] for v in results if not v["notices"]),
              f"a restore with USB control off is refused, every object saying why ({status} {results})")
        after = tarvonctl_get(env, "TVN3A-0003")
        check(after["word"] == before["word"], f"and writes nothing ({after['word']}, {before['word']})")
        label = request("GET", three + "root.converter/properties/1p6/value")[1].get("value")
        check(label == "TVN3A-0003", f"not even its label ({label})")

        # Bad paths and bodies: the status, and a method result that is an error.
        bulk = {"arguments": {"dataSet": data_set}}
        cases = [
            ("GET", one + "root.no.such.path", None, 404),
            ("GET", one + "root/properties/999p999/", None, 404),
            ("GET", one + "root/properties/1px/value", None, 404),
            ("PATCH", one + "root/methods/99m1", {"arguments": {}}, 404),
            ("GET", base + "TVN3A-0099/rolePaths/", None, 404),
            ("PUT", one + "root/bulkProperties/", {"this": "is", "not": "a backup"}, 400),
            ("PATCH", one + "root/bulkProperties", {"arguments": {"dataSet": {"values": [{"path": "root"}]}}}, 400),
            ("PUT", one + "root/bulkProperties", {"arguments": dict(bulk["arguments"], restoreMode=2)}, 400),
            ("GET", one + "root/bulkProperties?recurse=maybe", None, 400),
            ("PUT", one + "root.converter/properties/3p11/value", {"no": "value"}, 400),
            ("PUT", one + "root.converter/properties/3p11/value", {"value": 99}, 400),
            ("PUT", one + "root.converter/properties/3p11/value", {"value": "1080/59i"}, 400),
            ("PUT", one + "root.converter/properties/3p14/value", {"value": False}, 500),
            ("DELETE", one + "root/bulkProperties", None, 405),
        ]
        for method, url, body, wanted in cases:
            status, result = request(method, url, body)
            ok = status == wanted and isinstance(result, dict)
            if "TVN3A-0099" in url:  # no device model there: the error every NMOS API gives
                ok = ok and result.get("code") == 404 and isinstance(result.get("error"), str)
            else:
                ok = ok and result.get("status", 200) != 200 and isinstance(result.get("errorMessage"), str)
            check(ok, f"{method} {url[len(base):]} {json.dumps(body)[:40] if body else ''}: {wanted} and an error "
                      f"result ({status} {result})")
        status, result = request("PUT", one + "root.converter/properties/3p11/value", raw=b"{not json")
        check(status == 400 and result.get("status") == 400, f"a body that is not JSON ({status} {result})")
        # A web page the operator opened may not restore (nor ask to, in its preflight); the node's own page may.
        restore = {"arguments": {"dataSet": relabelled, "recurse": True}}
        # "null" is what a page in a sandboxed frame sends.
        for method, origin in (("OPTIONS", "http://evil.example"), ("PUT", "http://evil.example"), ("PUT", "null")):
            status, result = request(method, one + "root/bulkProperties", restore, origin=origin)
            check(status == 403 and result["code"] == 403,
                  f"{method} from the Origin {origin} is refused ({status} {result})")
        status, result = request("PUT", one + "root.converter/properties/1p6/value", {"value": "from a page"},
                                 origin=f"http://127.0.0.1:{port}")
        check(status == 200, f"the node's own Origin is let in ({status} {result})")
        check(tarvonctl_get(env, "TVN3A-0001")["word"] == first["word"], "no bad request changed the converter")
        check(node.poll() is None, "the node is still running")
    finally:
        stop(node, *sims)

sys.exit(exit_status())
