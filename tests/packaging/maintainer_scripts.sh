#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# postinst, prerm and postrm against a running udev and systemd, faked in a
# private mount namespace (a /run with systemd's folder and udev's control
# socket, and systemctl, udevadm, deb-systemd-invoke and systemd-sysusers that
# log their arguments): each action makes the calls of its row, in order; the
# provider is restarted on an upgrade and stopped on removal only under a
# running systemd, nothing is called in another root, and a failing call does
# not fail the package's installation or removal.
#   usage: maintainer_scripts.sh PACKAGING_DIR
# Skips (exit 77) where no mount namespace can be made.
set -euo pipefail
dir=$(realpath "$1")
[ "$(id -u)" -eq 0 ] && unshare --mount true 2>/dev/null || { echo "skipped: needs root and unshare"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
for tool in systemctl udevadm deb-systemd-invoke systemd-sysusers; do
  printf '#!/bin/sh\necho "%s $*" >>"$CALLS"\nexit "${STATUS:-0}"\n' "$tool" >"$work/bin/$tool"
  chmod +x "$work/bin/$tool"
done

# script, arguments, what runs (systemd, udev, both or none; a trailing ! makes
# every call fail), DPKG_ROOT, expected calls ('|' between lines)
user='systemd-sysusers tarvo-ember.conf tarvo-nmos.conf'
reload='systemctl --system daemon-reload|udevadm control --reload-rules'
trigger='udevadm trigger --subsystem-match=hidraw --action=change'
settle='udevadm settle --timeout=10'
restart='deb-systemd-invoke try-restart tarvo-ember.service tarvo-nmos.service'
stop='deb-systemd-invoke stop tarvo-ember.service tarvo-nmos.service'
cases=(
  "postinst|configure 1.0.0.1|both||$user|$reload|$trigger|$settle|$restart"
  "postinst|configure 1.0.0.1|both!||$user|$reload|$trigger|$settle|$restart"
  "postinst|configure|both||$user|$reload|$trigger"
  "postinst|configure 1.0.0.1|systemd||$user|systemctl --system daemon-reload|$restart"
  "postinst|configure 1.0.0.1|udev||$user|udevadm control --reload-rules|$trigger"
  "postinst|configure 1.0.0.1|none||$user"
  "postinst|configure|none||$user"
  "postinst|configure|both|/target|"
  "postinst|abort-upgrade 1.0.0.1|both||"
  "prerm|remove|both||$stop"
  "prerm|remove|both!||$stop"
  "prerm|remove|udev||"
  "prerm|remove|both|/target|"
  "prerm|upgrade 1.0.0.3|both||"
  "prerm|deconfigure in-favour other 1.0|both||"
  "prerm|failed-upgrade 1.0.0.3|both||"
  "postrm|remove|both||$reload"
  "postrm|purge|both||$reload"
  "postrm|remove|systemd||systemctl --system daemon-reload"
  "postrm|purge|udev||udevadm control --reload-rules"
  "postrm|remove|none||"
  "postrm|remove|both|/target|"
  "postrm|upgrade 1.0.0.3|both||"
  "postrm|failed-upgrade 1.0.0.3|both||"
)
failed=0
for row in "${cases[@]}"; do
  IFS='|' read -r script args running root expected <<<"$row"
  expected=${row#"$script|$args|$running|$root|"}
  : >"$work/calls"
  rc=0
  status=0
  [[ $running == *! ]] && status=1
  out=$(unshare --mount --propagation private env CALLS="$work/calls" PATH="$work/bin:$PATH" STATUS="$status" \
      RUNNING="${running%!}" DPKG_ROOT="$root" SCRIPT="$dir/$script" ARGS="$args" bash -c '
    mount -t tmpfs tmpfs /run
    case $RUNNING in both | systemd) mkdir -p /run/systemd/system ;; esac
    case $RUNNING in both | udev)
      mkdir -p /run/udev
      python3 -c "import socket,sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])" /run/udev/control ;;
    esac
    [ -n "$DPKG_ROOT" ] || unset DPKG_ROOT
    # shellcheck disable=SC2086  # the arguments are words
    sh "$SCRIPT" $ARGS' 2>&1) || rc=$?
  calls=$(paste -sd '|' "$work/calls")
  if [ "$rc" -ne 0 ] || [ "$calls" != "$expected" ]; then
    echo "FAILED: $script $args (running: $running, DPKG_ROOT: ${root:-unset}): exit $rc, calls \"$calls\", expected \"$expected\" $out"
    failed=1
  fi
done
[ "$failed" -eq 0 ] && echo "ok: ${#cases[@]} cases"
exit "$failed"
