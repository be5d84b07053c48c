#!/usr/bin/python
# -*- coding: utf-8 -*-
# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright: (c) 2026, The TarvoNCtrl developers
# GNU General Public License v3.0+ (see LICENSE or https://www.gnu.org/licenses/gpl-3.0.txt)

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
---
module: info
short_description: The Tarvo N3 A converters of a machine, with their versions and settings
description:
  - Reads the converters of the managed machine through C(tarvonctl --json info) and
    C(tarvonctl --json get) and returns them as data for a playbook (C(register), conditions, templates).
  - Writes nothing.
  - A converter that cannot be read fails the task with the tool's message; the others are returned all
    the same.
version_added: 1.0.0
author:
  - The TarvoNCtrl developers (!UNKNOWN)
options:
  device:
    description:
      - The converters to read, each as C(tarvonctl -d) takes it (C(index:N), C(serial:S), C(port:P),
        C(path:P) or C(all)).
      - With the default C(all), a machine without converters returns an empty list rather than failing.
    type: list
    elements: str
    default: [all]
attributes:
  check_mode:
    support: full
    details: Reads only, so it runs the same in check mode.
  diff_mode:
    support: none
  platform:
    support: full
    platforms: posix
    details: Runs C(tarvonctl) on the managed machine, which finds its converters there.
extends_documentation_fragment:
  - ansible.builtin.action_common_attributes
  - tarvo.converter.tarvonctl
seealso:
  - module: tarvo.converter.settings
'''

EXAMPLES = r'''
- name: The converters of this machine
  tarvo.converter.info:
  register: found

- name: Say which converters need their rotary switch turned
  ansible.builtin.debug:
    msg: "{{ item.serial }} (port {{ item.port }}): USB control is off"
  loop: "{{ found.converters | rejectattr('usb_control.enabled') | list }}"

- name: Save what the converters hold, one file a machine
  ansible.builtin.copy:
    content: "{{ found.converters | to_nice_json }}"
    dest: "/srv/inventory/{{ inventory_hostname }}.json"
  delegate_to: localhost
'''

RETURN = r'''
converters:
  description: The converters found, in list order.
  returned: always
  type: list
  elements: dict
  contains:
    index:
      description: The converter's index in C(tarvonctl list).
      type: int
    serial:
      description: The serial number, or null.
      type: str
      sample: VC0001
    port:
      description: The USB port it is plugged into, or null when unknown.
      type: str
      sample: 1-2.3
    path:
      description: The hidraw node or socket.
      type: str
    firmware_line:
      description: The firmware line, as the dialog shows it.
      type: str
      sample: "Firmware Version: 1.2.3 (uCOM: 1.2.3)"
    firmware:
      description: The firmware C(version) and C(register).
      type: dict
    ucom:
      description: The uCOM C(version) and C(value).
      type: dict
    usb_control:
      description: The USB-control state, C(enabled), C(switch) (rotary switch 1) and C(register).
      type: dict
      sample: {"enabled": true, "switch": 9, "register": "0x09"}
    word:
      description: The settings word.
      type: str
      sample: "0x050499A9"
    settings:
      description: The eleven settings, labels to entries (null for a field holding a pattern without an
        entry); the shape C(settings) option of M(tarvo.converter.settings) takes.
      type: dict
      sample: {"Video Input Source": "HDMI", "Video Output Format": "1080/59i"}
    settings_detail:
      description: The settings as C(tarvonctl get --json) gives them, with their names, rows and fields.
      type: list
      elements: dict
    exit:
      description: The tool's exit code for this converter (0 when it was read).
      type: int
    error:
      description: The tool's error for this converter, or null.
      type: str
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.tarvo.converter.plugins.module_utils.tarvonctl import (
    COMMON_ARGS, failure_message, find_tool, run, settings_map)


def merge(infos, gets):
    """One record a converter from the answers of info and get, keyed by the converter's path."""
    by_path = {}
    order = []
    for conv in infos + gets:
        device = conv.get('device') or {}
        path = device.get('path')
        if path not in by_path:
            by_path[path] = dict(device, exit=0, error=None)
            order.append(path)
        record = by_path[path]
        if conv.get('exit'):
            record['exit'] = max(record['exit'], conv['exit'])
            if conv.get('error') != record['error']:  # info and get often fail alike
                record['error'] = '; '.join(e for e in (record['error'], conv.get('error')) if e)
        result = conv.get('result') or {}
        for key in ('firmware_line', 'firmware', 'ucom', 'usb_control', 'word'):
            if key in result:
                record[key] = result[key]
        if 'settings' in result:
            record['settings'] = settings_map(result['settings'])
            record['settings_detail'] = result['settings']
    return [by_path[path] for path in order]


def main():
    module = AnsibleModule(argument_spec=dict(COMMON_ARGS), supports_check_mode=True)
    tool = find_tool(module)
    rc_info, infos, errors_info, notes = run(module, tool, ['info'])
    rc_get, gets, errors_get, notes_get = run(module, tool, ['get'])
    converters = merge(infos, gets)
    errors = errors_info + [e for e in errors_get if e not in errors_info]
    out = dict(changed=False, converters=converters)
    if notes or notes_get:
        out['warnings'] = notes + notes_get
    if module.params['device'] == ['all'] and not converters and rc_info == rc_get == 3:
        module.exit_json(**out)
    if rc_info or rc_get or errors:
        module.fail_json(msg=failure_message(converters, errors), rc=max(rc_info, rc_get), **out)
    module.exit_json(**out)


if __name__ == '__main__':
    main()
