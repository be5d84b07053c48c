#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""A minimal Ember+ consumer in hand-written bytes, for where no consumer library is.

usage: probe.py PORT SERIAL [PATH VALUE]

Asks for the root's and node 1's directories until an answer names SERIAL (the
provider finds its converters a moment after it starts), then, given PATH (as
1.1.10) and VALUE, sets that parameter. Exits 0 once it has been served, 1 with
what it got otherwise.
"""

import os
import socket
import sys
import time

sys.dont_write_bytecode = True  # nothing written beside the module
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from glow_bytes import ember, get_directory, messages, oid, root, set_value  # noqa: E402


def text(received):
    """The Glow messages received, reassembled, so that names can be looked for."""
    return b"".join(messages(received, {}))


def main():
    port, serial = int(sys.argv[1]), sys.argv[2].encode()
    target = sys.argv[3:5]
    received = bytearray()
    deadline = time.monotonic() + 30
    with socket.create_connection(('127.0.0.1', port), timeout=5) as s:
        s.settimeout(0.5)
        while serial not in text(received):
            if time.monotonic() > deadline:
                sys.exit('no answer named %s; got %s' % (serial.decode(), received.hex(' ')))
            s.sendall(ember(root(get_directory(''))) + ember(root(get_directory('1'))))
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                continue
            if not chunk:
                sys.exit('the provider closed the connection; got %s' % received.hex(' '))
            received += chunk
        if target:
            s.sendall(ember(root(set_value(target[0], int(target[1])))))
            # The answer follows the converter's write and read back: it is the
            # first message about that parameter (answers to the directory
            # requests sent above may still be on their way).
            state, path = {}, oid(target[0])
            messages(bytes(received), state)
            deadline = time.monotonic() + 20
            while True:
                if time.monotonic() > deadline:
                    sys.exit('no answer to the set of %s' % target[0])
                try:
                    chunk = s.recv(65536)
                except socket.timeout:
                    continue
                if not chunk:
                    sys.exit('the provider closed the connection after the set')
                if any(path in m for m in messages(chunk, state)):
                    break
    print('served')


if __name__ == '__main__':
    main()
