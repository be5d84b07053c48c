# -*- coding: utf-8 -*-
# Copyright: (c) 2026, The TarvoNCtrl developers
# GNU General Public License v3.0+ (see LICENSE or https://www.gnu.org/licenses/gpl-3.0.txt)

# Runs tarvonctl --json for the collection's modules: an argv list (never a shell), a bounded
# run, and the tool's answer made one list of per-converter results whatever its shape.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json
import re
import subprocess

COMMON_ARGS = dict(
    device=dict(type='list', elements='str', default=['all']),
    tarvonctl=dict(type='path'),
    timeout=dict(type='int', default=60),
)

# docs/cli.md: the exit codes a converter's result can carry.
EXIT_MEANINGS = {
    0: 'success',
    1: 'differs from the preset',
    2: 'usage or bad input',
    3: 'no converter found, or none matches the device',
    4: 'USB control is disabled',
    5: 'the command failed',
    6: 'verification mismatch',
    7: 'the converter did not confirm the write',
    130: 'interrupted',
}


def find_tool(module):
    if module.params['tarvonctl']:
        return module.params['tarvonctl']
    return module.get_bin_path('tarvonctl', required=True)


def _strip(line):
    prefix = 'tarvonctl: '
    return line[len(prefix):] if line.startswith(prefix) else line


def _split_stderr(stderr):
    """The error lines and the notes, without the tool's name in front."""
    errors, notes = [], []
    for line in stderr.splitlines():
        if not line.strip():
            continue
        text = _strip(line)
        (notes if text.startswith('note: ') else errors).append(text)
    return errors, notes


def run(module, tool, args, data=None):
    """Runs tarvonctl on the chosen converters.

    Returns (rc, converters, errors, notes): converters is one dict a converter that the tool
    answered for ({"device", "exit", "error", "result"}); errors are the tool's error lines
    that belong to no converter's result (a bad preset, no converter found, ...).
    """
    devices = module.params['device']
    argv = [tool, '--json']
    for device in devices:
        argv += ['-d', device]
    argv += args
    timeout = module.params['timeout']
    try:
        proc = subprocess.run(argv, input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=timeout, check=False, universal_newlines=True)
    except subprocess.TimeoutExpired:
        module.fail_json(msg='tarvonctl did not finish within %d seconds' % timeout, cmd=argv)
    except OSError as e:
        module.fail_json(msg='cannot run %s: %s' % (tool, e), cmd=argv)

    errors, notes = _split_stderr(proc.stderr)
    if not proc.stdout.strip():
        if proc.returncode > 3 and len(devices) == 1 and devices[0] != 'all':
            # One converter that failed once chosen: still its own result, though unnamed.
            return proc.returncode, [dict(device=None, exit=proc.returncode,
                                          error='; '.join(errors) or None, result=None)], [], notes
        return proc.returncode, [], errors, notes
    try:
        answer = json.loads(proc.stdout)
    except ValueError as e:
        module.fail_json(msg='tarvonctl printed output that is not JSON: %s' % e, cmd=argv,
                         rc=proc.returncode, stdout=proc.stdout, stderr=proc.stderr)
    if isinstance(answer, dict):
        # One converter: its errors are on stderr, its result on stdout.
        answer = [dict(device=answer.get('device'), exit=proc.returncode,
                       error='; '.join(errors) or None, result=answer)]
        errors = []
    else:
        # Each converter's error is in its result already; stderr repeats it under its index.
        errors = [e for e in errors if not re.match(r'converter \d+: ', e)]
    return proc.returncode, answer, errors, notes


def converter_name(device):
    if not device:
        return 'converter'
    name = 'converter %s' % device.get('index')
    details = []
    if device.get('serial'):
        details.append('serial %s' % device['serial'])
    if device.get('port'):
        details.append('port %s' % device['port'])
    return '%s (%s)' % (name, ', '.join(details)) if details else name


def settings_map(settings):
    """A tool's settings array as a mapping of label to entry (None for a pattern without one)."""
    return dict((s['label'], s['entry'] if s.get('has_entry') else None) for s in settings)


def failure_message(converters, errors):
    lines = list(errors)
    for conv in converters:
        if conv.get('exit'):
            lines.append('%s: %s' % (converter_name(conv.get('device')),
                                     conv.get('error') or EXIT_MEANINGS.get(conv['exit'], 'exit %s' % conv['exit'])))
    return '; '.join(lines)
