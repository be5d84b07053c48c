# -*- coding: utf-8 -*-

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
