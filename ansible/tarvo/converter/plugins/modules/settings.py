#!/usr/bin/python
# -*- coding: utf-8 -*-
# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright: (c) 2026, The TarvoNCtrl developers
# GNU General Public License v3.0+ (see LICENSE or https://www.gnu.org/licenses/gpl-3.0.txt)

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
---
module: settings
short_description: Set Tarvo N3 A converters to given settings or to a preset
description:
  - Writes settings to the Tarvo N3 A converters of the managed machine through C(tarvonctl --json load),
    on one converter or on all of them at once.
  - Only the settings named change; every other bit of a converter's settings word stays as read.
  - Idempotent; a converter that already holds the settings is not written, and the task reports
    C(changed) only when a settings word was written.
  - Any converter that fails (USB control disabled, not found, a failed or unconfirmed write, a word read
    back that is not the word written) fails the task with the tool's message; the other converters
    of the task are set all the same, and every converter's result is returned in C(converters).
version_added: 1.0.0
author:
  - The TarvoNCtrl developers (!UNKNOWN)
options:
  settings:
    description:
      - Settings to write, as in a preset file; labels (C(Video Input Source)) or their kebab-case
        names (C(video-input-source)) to entry texts (C(HDMI)).
      - Quote the entries; YAML reads a bare C(ON) or C(OFF) as a boolean, which is taken back
        as C(ON) or C(OFF).
      - Exactly one of C(settings), C(preset) and C(preset_dir) is required.
    type: dict
  preset:
    description:
      - A preset file on the managed machine (as C(tarvonctl save) writes one).
    type: path
  preset_dir:
    description:
      - A folder on the managed machine from which each converter takes its own preset
        (C(<serial>.json), else C(port-<port>.json), else C(default.json)).
    type: path
  device:
    description:
      - The converters to set, each as C(tarvonctl -d) takes it (C(index:N), C(serial:S), C(port:P),
        C(path:P) or C(all)).
    type: list
    elements: str
    default: [all]
attributes:
  check_mode:
    support: full
    details: Reads the converters and reports what would change; nothing is written.
  diff_mode:
    support: full
    details: The settings before and after, per converter that changes.
  platform:
    support: full
    platforms: posix
    details: Runs C(tarvonctl) on the managed machine, which finds its converters there.
notes:
  - Needs USB control enabled on each converter (rotary switch 1 at 9).
  - Settings given with C(settings) go to C(tarvonctl) on its standard input; the module writes no file.
extends_documentation_fragment:
  - ansible.builtin.action_common_attributes
  - tarvo.converter.tarvonctl
seealso:
  - module: tarvo.converter.info
'''

EXAMPLES = r'''
- name: The house preset on every converter
  tarvo.converter.settings:
    preset: /etc/tarvonctl/house.json

- name: Two settings on the converter in USB port 1-2.3
  tarvo.converter.settings:
    device: port:1-2.3
    settings:
      Video Input Source: HDMI
      Frame Synchronizer: "ON (Internal Sync)"

- name: Each converter its own preset, by serial number or port
  tarvo.converter.settings:
    preset_dir: /etc/tarvonctl
'''

RETURN = r'''
changed:
  description: Whether a settings word was written (in check mode, whether one would be).
  returned: always
  type: bool
converters:
  description: One result per converter the tool answered for, in list order.
  returned: always
  type: list
  elements: dict
  contains:
    device:
      description: The converter.
      type: dict
      sample: {"index": 0, "serial": "VC0001", "port": "1-2.3", "path": "/dev/hidraw3"}
    exit:
      description: The tool's exit code for this converter (0 on success; see the tool's exit codes).
      type: int
    error:
      description: The tool's error for this converter, or null.
      type: str
    changed:
      description: Whether this converter's settings word was written (would be, in check mode).
      type: bool
    old_word:
      description: The settings word read before.
      type: str
      sample: "0x050499A9"
    new_word:
      description: The settings word after.
      type: str
    changes:
      description: The settings that change, each with its C(label), C(name), C(from) and C(to).
      type: list
      elements: dict
    settings:
      description: The settings after, labels to entries (null for a field without an entry).
      type: dict
    verified:
      description: Whether the word was read back as written (false when nothing was written).
      type: bool
    confirmed:
      description: Whether the converter confirmed the write.
      type: bool
msg:
  description: The tool's messages, on failure.
  returned: failure
  type: str
'''

import json

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.tarvo.converter.plugins.module_utils.tarvonctl import (
    COMMON_ARGS, converter_name, failure_message, find_tool, run, settings_map)


def preset_text(settings):
    preset = {}
    for name, value in settings.items():
        if isinstance(value, bool):
            value = 'ON' if value else 'OFF'
        preset[str(name)] = str(value)
    return json.dumps(preset)


def settings_text(settings):
    return ''.join('%s: %s\n' % (label, '(no entry)' if entry is None else entry)
                   for label, entry in settings.items())


def converter_result(conv):
    out = dict(device=conv.get('device'), exit=conv.get('exit'), error=conv.get('error'))
    result = conv.get('result')
    if result:
        out.update(changed=bool(result.get('changed')), old_word=result.get('old_word'),
                   new_word=result.get('new_word'), changes=result.get('changes', []),
                   settings=settings_map(result.get('settings', [])),
                   verified=result.get('verified'), confirmed=result.get('confirmed', False))
    else:
        # Without a result: after a mismatch a word was written, whatever stuck.
        out['changed'] = conv.get('exit') == 6
    return out


def converter_diff(conv):
    after = conv['settings']
    before = dict(after)
    for change in conv['changes']:
        before[change['label']] = change['from']
    name = converter_name(conv['device'])
    return dict(before=settings_text(before), after=settings_text(after),
                before_header='%s %s' % (name, conv['old_word']),
                after_header='%s %s' % (name, conv['new_word']))


def main():
    options = dict(settings=dict(type='dict'), preset=dict(type='path'), preset_dir=dict(type='path'))
    options.update(COMMON_ARGS)
    module = AnsibleModule(argument_spec=options, supports_check_mode=True,
                           mutually_exclusive=[('settings', 'preset', 'preset_dir')],
                           required_one_of=[('settings', 'preset', 'preset_dir')])
    tool = find_tool(module)

    data = None
    if module.params['settings'] is not None:
        args, data = ['load', '-'], preset_text(module.params['settings'])
    elif module.params['preset'] is not None:
        args = ['load', module.params['preset']]
    else:
        args = ['load', '--dir', module.params['preset_dir']]
    if module.check_mode:
        args.append('--dry-run')

    rc, answer, errors, notes = run(module, tool, args, data)
    converters = [converter_result(conv) for conv in answer]
    changed = any(conv['changed'] for conv in converters)
    out = dict(changed=changed, converters=converters)
    if notes:
        out['warnings'] = notes
    if module._diff:
        out['diff'] = [converter_diff(conv)
                       for conv in converters if conv.get('changes')]
    if rc != 0 or errors:
        module.fail_json(msg=failure_message(converters, errors), rc=rc, **out)
    module.exit_json(**out)


if __name__ == '__main__':
    main()
