# SPDX-License-Identifier: GPL-3.0-or-later
"""Ember+ as bytes, written by hand: S101 frames and the few Glow requests a
consumer sends, for the scripts that speak to the provider without a consumer
library (tests/ember/probe.py, bench/ember_hostile.py)."""

EOF, BOF, ESCAPE = 0xFF, 0xFE, 0xFD


def crc(data):
    value = 0xFFFF
    for byte in data:
        value ^= byte
        for _ in range(8):
            value = (value >> 1) ^ 0x8408 if value & 1 else value >> 1
    return value


def frame(packet):
    """One S101 frame around `packet`, its CRC appended and escaped."""
    check = ~crc(packet) & 0xFFFF
    out = bytearray([BOF])
    for byte in packet + bytes([check & 0xFF, check >> 8]):
        out += bytes([ESCAPE, byte ^ 0x20]) if byte >= 0xF8 else bytes([byte])
    return bytes(out + bytes([EOF]))


def ember(glow):
    """A Glow message in packets of at most 1024 payload bytes (first/last flags)."""
    chunks = [glow[i:i + 1024] for i in range(0, len(glow), 1024)] or [b""]
    out = b""
    for i, chunk in enumerate(chunks):
        flags = (0x80 if i == 0 else 0) | (0x40 if i == len(chunks) - 1 else 0)
        # Slot 0, EmBER message and command, version 1, flags, Glow, its version 2.31.
        out += frame(bytes([0x00, 0x0E, 0x00, 0x01, flags, 0x01, 0x02, 0x1F, 0x02]) + chunk)
    return out


def tlv(tag, content):
    n = len(content)
    if n < 0x80:
        length = bytes([n])
    else:
        raw = n.to_bytes((n.bit_length() + 7) // 8, "big")
        length = bytes([0x80 | len(raw)]) + raw
    return bytes([tag]) + length + content


def integer(value):
    return tlv(0x02, value.to_bytes(max(1, (value.bit_length() + 8) // 8), "big", signed=True))


def oid(path):
    """A RELATIVE-OID of `path`, a list of numbers below 128 or text as "1.1.10"."""
    if isinstance(path, str):
        path = [int(part) for part in path.split(".") if part]
    return tlv(0x0D, bytes(path))


def root(*elements):
    # Root [APPLICATION 0] > RootElementCollection [APPLICATION 11] > [0] each.
    return tlv(0x60, tlv(0x6B, b"".join(tlv(0xA0, e) for e in elements)))


def command(number, invocation=None):
    body = tlv(0xA0, integer(number))
    if invocation is not None:
        body += tlv(0xA2, tlv(0x76, tlv(0xA0, integer(invocation)) + tlv(0xA1, tlv(0x30, b""))))
    return tlv(0x62, body)


def at(tag, path, number, invocation=None):
    """The element `tag` at `path` (qualified) carrying one command."""
    return tlv(tag, tlv(0xA0, oid(path)) + tlv(0xA2, tlv(0x64, tlv(0xA0, command(number, invocation)))))


def get_directory(path):
    return at(0x6A, path, 32) if path else command(32)  # QualifiedNode, or the root


def subscribe(path):
    return at(0x69, path, 30)  # QualifiedParameter


def invoke(path, invocation):
    return at(0x74, path, 33, invocation)  # QualifiedFunction


def set_value(path, value):
    # QualifiedParameter [APPLICATION 9]: path, contents [1] > SET > value [2].
    return tlv(0x69, tlv(0xA0, oid(path)) + tlv(0xA1, tlv(0x31, tlv(0xA2, integer(value)))))


def messages(data, state):
    """The Glow messages that `data` completes, reassembled from their packets;
    `state` (a dict) carries what is cut between calls and counts keep-alive requests."""
    out = []
    for b in data:
        if b == BOF:
            state["frame"], state["esc"] = bytearray(), False
        elif b == EOF and state.get("frame") is not None:
            f = state["frame"][:-2]
            state["frame"] = None
            if len(f) >= 9 and f[2] == 0x00:
                if f[4] & 0x80:
                    state["msg"] = bytearray()
                state.setdefault("msg", bytearray())
                state["msg"] += f[9:]
                if f[4] & 0x40:
                    out.append(bytes(state["msg"]))
            elif len(f) >= 4 and f[2] == 0x01:
                state["keepalive"] = state.get("keepalive", 0) + 1
        elif state.get("frame") is not None:
            if b == ESCAPE:
                state["esc"] = True
            else:
                state["frame"].append(b ^ 0x20 if state["esc"] else b)
                state["esc"] = False
    return out
