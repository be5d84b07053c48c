#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""A minimal Ember+ consumer in hand-written bytes, for where no consumer library is.

usage: probe.py PORT SERIAL [PATH VALUE]

Asks for the root's and node 1's directories until an answer names SERIAL (the
provider finds its converters a moment after it starts), then, given PATH (as
1.1.10) and VALUE, sets that parameter. Exits 0 once it has been served, 1 with
what it got otherwise.
"""

import socket
import sys
import time

EOF, BOF, ESCAPE = 0xFF, 0xFE, 0xFD


def crc(data):
    value = 0xFFFF
    for byte in data:
        value ^= byte
        for _ in range(8):
            value = (value >> 1) ^ 0x8408 if value & 1 else value >> 1
    return value


def frame(glow):
    # Slot 0, EmBER message and command, version 1, a single packet, Glow, its version.
    packet = bytes([0x00, 0x0E, 0x00, 0x01, 0xC0, 0x01, 0x02, 0x1F, 0x02]) + glow
    check = ~crc(packet) & 0xFFFF
    out = bytearray([BOF])
    for byte in packet + bytes([check & 0xFF, check >> 8]):
        out += bytes([ESCAPE, byte ^ 0x20]) if byte >= 0xF8 else bytes([byte])
    return bytes(out + bytes([EOF]))


def unframe(stream):
    """The packets' unescaped bytes in what was received (CRCs left in)."""
    out, escaped = bytearray(), False
    for byte in stream:
        if escaped:
            out.append(byte ^ 0x20)
            escaped = False
        elif byte == ESCAPE:
            escaped = True
        elif byte not in (BOF, EOF):
            out.append(byte)
    return bytes(out)


def tlv(tag, content):
    assert len(content) < 0x80
    return bytes([tag, len(content)]) + content


def integer(value):
    return tlv(0x02, value.to_bytes((value.bit_length() + 8) // 8, 'big', signed=True))


def oid(path):
    return tlv(0x0D, bytes(int(part) for part in path.split('.')))


def root(elements):
    # Root [APPLICATION 0] > RootElementCollection [APPLICATION 11] > [0] each.
    return tlv(0x60, tlv(0x6B, b''.join(tlv(0xA0, e) for e in elements)))


def get_directory(path):
    command = tlv(0x62, tlv(0xA0, integer(32)))  # Command, number getDirectory
    if not path:
        return root([command])
    # QualifiedNode [APPLICATION 10]: path, children [2] > [0] > the command.
    return root([tlv(0x6A, tlv(0xA0, oid(path)) + tlv(0xA2, tlv(0x64, tlv(0xA0, command))))])


def set_value(path, value):
    # QualifiedParameter [APPLICATION 9]: path, contents [1] > SET > value [2].
    return root([tlv(0x69, tlv(0xA0, oid(path)) + tlv(0xA1, tlv(0x31, tlv(0xA2, integer(value)))))])


def main():
    port, serial = int(sys.argv[1]), sys.argv[2].encode()
    target = sys.argv[3:5]
    received = bytearray()
    deadline = time.monotonic() + 30
    with socket.create_connection(('127.0.0.1', port), timeout=5) as s:
        s.settimeout(0.5)
        while serial not in unframe(received):
            if time.monotonic() > deadline:
                sys.exit('no answer named %s; got %s' % (serial.decode(), received.hex(' ')))
            s.sendall(frame(get_directory('')) + frame(get_directory('1')))
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                continue
            if not chunk:
                sys.exit('the provider closed the connection; got %s' % received.hex(' '))
            received += chunk
        if target:
            s.sendall(frame(set_value(target[0], int(target[1]))))
            # The answer follows the converter's write and read back.
            s.settimeout(10)
            if not s.recv(65536):
                sys.exit('the provider closed the connection after the set')
    print('served')


if __name__ == '__main__':
    main()
