#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The settings module against the five converters that scripts/ansible.sh serves
# (A and B take settings, C has USB control off, D keeps its word, E does not
# confirm): check mode, a first run that changes, a second that does not, then
# the failures. scripts/ansible.sh runs the same playbooks one by one and checks
# the converters between them.
set -eux
play() {
  # As JSON: key=value words would be split at a space in a path.
  ansible-playbook -i localhost, -c local "$@" -e "$(python3 -c 'import json, os; print(json.dumps(
    {"tarvonctl": os.environ["TARVONCTL"], "workdir": os.environ["TARVO_WORKDIR"]}))')"
}
play set.yml --check -e expect_changed=true
play set.yml --diff -e expect_changed=true
play set.yml -e expect_changed=false
play failures.yml
