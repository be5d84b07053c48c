# -*- coding: utf-8 -*-
# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright: (c) 2026, The TarvoNCtrl developers
# GNU General Public License v3.0+ (see LICENSE or https://www.gnu.org/licenses/gpl-3.0.txt)

# Runs tarvonctl --json for the collection's modules: an argv list (never a shell), a bounded
# run, and the tool's answer made one list of per-converter results whatever its shape.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json
import re
import signal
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
    8: 'the converter is in use by another program',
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


def _stderr_tail(stderr, count=5):
    lines = [_strip(line) for line in stderr.splitlines() if line.strip()]
    return ' / '.join(lines[-count:])


def _signal_name(number):
    try:
        return signal.Signals(number).name
    except ValueError:
        return 'signal %d' % number


def _exit_text(rc, stderr):
    """What a run that ended badly without saying why did, with the last lines it wrote."""
    if rc < 0:
        text = 'tarvonctl was killed by %s (signal %d)' % (_signal_name(-rc), -rc)
    else:
        text = 'tarvonctl exited with code %d (%s)' % (rc, EXIT_MEANINGS.get(rc, 'not one of its exit codes'))
    tail = _stderr_tail(stderr)
    return '%s; its last lines on stderr: %s' % (text, tail) if tail else '%s and wrote nothing on stderr' % text


def _shape_problem(answer):
    """Why a JSON answer is not what tarvonctl --json prints (None when it is)."""
    if isinstance(answer, dict):
        answer = [dict(device=answer.get('device'), result=answer)]
    elif isinstance(answer, list):
        if not all(isinstance(conv, dict) for conv in answer):
            return 'a list whose items are not all objects'
    else:
        kinds = {str: 'a string', bool: 'true or false', int: 'a number', float: 'a number'}
        return '%s, not an object or a list' % kinds.get(type(answer), 'null')
    for conv in answer:
        if not isinstance(conv.get('device'), (dict, type(None))):
            return 'a "device" that is not an object'
        if not isinstance(conv.get('exit', 0), int) or isinstance(conv.get('exit'), bool):
            return 'an "exit" that is not a number'
        if not isinstance(conv.get('error'), (str, type(None))):
            return 'an "error" that is not a string'
        result = conv.get('result')
        if not isinstance(result, (dict, type(None))):
            return 'a "result" that is not an object'
        settings = (result or {}).get('settings', [])
        if not isinstance(settings, list) or not all(
                isinstance(s, dict) and isinstance(s.get('label'), str) for s in settings):
            return '"settings" that are not a list of labelled objects'
        changes = (result or {}).get('changes', [])
        if not isinstance(changes, list) or not all(
                isinstance(c, dict) and isinstance(c.get('label'), str) for c in changes):
            return '"changes" that are not a list of labelled objects'
    return None


# How long tarvonctl has, once asked to stop, to finish its write and close its converters
# (a few command time-outs each) before it is killed.
STOP_GRACE = 15


def _run_bounded(argv, data, timeout):
    """Runs argv; past timeout, SIGTERM and a grace period, so that a write under way ends
    with write protect set and the LED off; only then SIGKILL. Raises TimeoutExpired then."""
    proc = subprocess.Popen(argv, stdin=subprocess.PIPE if data is not None else subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
    try:
        out, err = proc.communicate(input=data, timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.communicate(timeout=STOP_GRACE)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.communicate()
        raise
    return subprocess.CompletedProcess(argv, proc.returncode, out, err)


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
        proc = _run_bounded(argv, data, timeout)
    except subprocess.TimeoutExpired:
        module.fail_json(msg='tarvonctl did not finish within %d seconds; it was asked to stop (SIGTERM), which '
                         'closes its converters with write protect set' % timeout, cmd=argv)
    except OSError as e:
        module.fail_json(msg='cannot run %s: %s' % (tool, e), cmd=argv)

    if proc.returncode < 0:
        # Killed: whatever it printed is cut short.
        module.fail_json(msg=_exit_text(proc.returncode, proc.stderr), cmd=argv, rc=proc.returncode,
                         stdout=proc.stdout, stderr=proc.stderr)
    errors, notes = _split_stderr(proc.stderr)
    if not proc.stdout.strip():
        if proc.returncode > 3 and len(devices) == 1 and devices[0] != 'all':
            # One converter that failed once chosen: still its own result, though unnamed.
            return proc.returncode, [dict(device=None, exit=proc.returncode, result=None,
                                          error='; '.join(errors) or _exit_text(proc.returncode, proc.stderr))], [], notes
        if proc.returncode and not errors:
            errors = [_exit_text(proc.returncode, proc.stderr)]
        return proc.returncode, [], errors, notes
    try:
        answer = json.loads(proc.stdout)
    except ValueError as e:
        module.fail_json(msg='tarvonctl printed output that is not JSON: %s' % e, cmd=argv,
                         rc=proc.returncode, stdout=proc.stdout, stderr=proc.stderr)
    problem = _shape_problem(answer)
    if problem:
        module.fail_json(msg='tarvonctl printed JSON of an unexpected shape: %s' % problem, cmd=argv,
                         rc=proc.returncode, stdout=proc.stdout, stderr=proc.stderr)
    if isinstance(answer, dict) and 'exit' in answer and 'error' in answer and 'result' not in answer:
        # A failure as JSON: one converter's, or the run's own (device null).
        if answer.get('device') is None:
            return proc.returncode, [], [answer['error'] or _exit_text(proc.returncode, proc.stderr)], notes
        return proc.returncode, [dict(device=answer['device'], exit=answer['exit'], result=None,
                                      error=answer['error'] or _exit_text(proc.returncode, proc.stderr))], [], notes
    if isinstance(answer, dict):
        # One converter: its errors are on stderr, its result on stdout.
        answer = [dict(device=answer.get('device'), exit=proc.returncode,
                       error='; '.join(errors) or None, result=answer)]
        errors = []
    else:
        # Each converter's error is in its result already; stderr repeats it under its index.
        errors = [e for e in errors if not re.match(r'converter \d+: ', e)]
    if proc.returncode and not errors and not any(conv.get('exit') for conv in answer):
        # A failure nothing above names: never an empty message.
        errors = [_exit_text(proc.returncode, proc.stderr)]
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
