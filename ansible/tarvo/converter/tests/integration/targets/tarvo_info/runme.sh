#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The info module against the converters that scripts/ansible.sh serves, with
# tarvonctl found on PATH.
set -eux
PATH=$(dirname "${TARVONCTL}"):$PATH ansible-playbook -i localhost, -c local info.yml
