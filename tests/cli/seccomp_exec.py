#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Runs a program under the system-call filter that a systemd unit's settings describe.

usage: seccomp_exec.py UNIT PROGRAM [ARGS...]

Reads SystemCallFilter=, SystemCallErrorNumber=, RestrictAddressFamilies= and
MemoryDenyWriteExecute= from UNIT, expands the filter's groups with
systemd-analyze syscall-filter, loads the filter (libseccomp) and execs PROGRAM,
which needs no_new_privs or CAP_SYS_ADMIN, as for systemd itself.
"""

import errno
import mmap
import os
import socket
import subprocess
import sys

import seccomp


def settings(unit):
    found = {}
    with open(unit) as f:
        for line in f:
            line = line.strip()
            if '=' in line and not line.startswith(('#', ';', '[')):
                key, value = line.split('=', 1)
                found.setdefault(key, []).append(value)
    return found


def expand(name, seen=None):
    """The system calls a name stands for: a group (recursively) or one call."""
    if not name.startswith('@'):
        return {name}
    seen = seen or set()
    if name in seen:
        return set()
    seen.add(name)
    out = subprocess.run(['systemd-analyze', 'syscall-filter', name], check=True,
                         stdout=subprocess.PIPE, universal_newlines=True).stdout
    calls = set()
    for line in out.splitlines()[1:]:
        word = line.strip()
        if not word or word.startswith('#'):
            continue
        calls |= expand(word, seen)
    return calls


def main():
    unit, argv = sys.argv[1], sys.argv[2:]
    found = settings(unit)
    allowed, denied = set(), set()
    for value in found.get('SystemCallFilter', []):
        if value.startswith('~'):
            for name in value[1:].split():
                denied |= expand(name)
        else:
            for name in value.split():
                allowed |= expand(name)
    if not allowed:
        sys.exit('%s: no allow-list in SystemCallFilter=' % unit)
    # Without SystemCallErrorNumber= systemd kills the process on a refused call.
    number = found.get('SystemCallErrorNumber', [None])[-1]
    refuse = seccomp.ERRNO(getattr(errno, number)) if number else seccomp.KILL_PROCESS

    # Calls allowed only with some arguments: socket() for the unit's address
    # families, mmap() never writable and executable at once, mprotect() never
    # executable; each is denied otherwise, as the filter's default.
    conditional = {}
    families = found.get('RestrictAddressFamilies', [''])[-1].split()
    if families:
        conditional['socket'] = [[seccomp.Arg(0, seccomp.EQ, getattr(socket, name))] for name in families]
    if found.get('MemoryDenyWriteExecute', ['no'])[-1] == 'yes':
        both = mmap.PROT_WRITE | mmap.PROT_EXEC
        conditional['mmap'] = [[seccomp.Arg(2, seccomp.MASKED_EQ, both, prot)]
                               for prot in (0, mmap.PROT_WRITE, mmap.PROT_EXEC)]
        conditional['mprotect'] = [[seccomp.Arg(2, seccomp.MASKED_EQ, mmap.PROT_EXEC, 0)]]
        conditional['pkey_mprotect'] = conditional['mprotect']

    f = seccomp.SyscallFilter(defaction=refuse)
    for call in sorted(allowed - denied):
        try:
            for args in conditional.get(call, [[]]):
                f.add_rule(seccomp.ALLOW, call, *args)
        except (RuntimeError, ValueError, OSError):
            pass  # a name this architecture does not have
    f.load()
    os.execv(argv[0], argv)


if __name__ == '__main__':
    main()
