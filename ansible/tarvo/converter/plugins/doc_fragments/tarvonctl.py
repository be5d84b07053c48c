# -*- coding: utf-8 -*-
# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright: (c) 2026, The TarvoNCtrl developers
# GNU General Public License v3.0+ (see LICENSE or https://www.gnu.org/licenses/gpl-3.0.txt)

from __future__ import absolute_import, division, print_function

__metaclass__ = type


class ModuleDocFragment(object):
    # The options every module of the collection has: how it runs tarvonctl.
    DOCUMENTATION = r'''
options:
  tarvonctl:
    description:
      - The C(tarvonctl) program; by default the one found on C(PATH).
    type: path
  timeout:
    description:
      - Seconds after which a C(tarvonctl) run that has not finished fails the task.
    type: int
    default: 60
'''
