#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Inside the qemu guest (tests/kernel/init runs it in the host's root under a
# tmpfs overlay): converters plugged in through /dev/uhid, each a `tarvonctl
# simulate` behind tarvo-uhid, then tarvonctl on the real hidraw nodes and the
# Windows builds through Wine's bus driver, SetupAPI and HID.DLL.
# Lines for the host start with "kernel:"; every step is bounded by a timeout.
# The parts TARVO_PARTS names run here; what they are made of is in guest/:
#   harness.sh        the "kernel:" lines, the bounds, check, in_order, skip, fail
#   converters.sh     plug, unplug, replug, remove; the checks on a converter's record
#   wine.sh           the display, the Windows programs, the prefix, Wine's boot
#   linux_cases.sh    tarvonctl on hidraw, then the device tests there
#   ember_cases.sh    the Ember+ provider on hidraw (run by the Linux part)
#   windows_cases.sh  each Windows build under Wine
set -u
. /run/tarvo.env
[ "${TARVO_DEBUG:-0}" = 1 ] && set -x
export LANG=C.UTF-8 PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root

tarvonctl=$TARVO_BUILD/cli/tarvonctl
uhid=$TARVO_BUILD/tests/kernel/tarvo-uhid
run=/run/tarvo
mkdir -p "$run"
for part in harness converters wine linux_cases ember_cases windows_cases; do
  . "${BASH_SOURCE[0]%/*}/guest/$part.sh"
done

say "guest up: $(uname -r), $(nproc) CPUs, $(($(cut -d. -f1 /proc/uptime))) s after boot"
# The guest's speed, once: forty starts of a small program, what most steps are
# made of, against the 30 ms each that one takes when this stage has an idle
# 2-core host to itself.
START_MS=30
t=$(now_ms)
for _ in {1..40}; do /bin/true; done
per=$((($(now_ms) - t) * 10 / 40))
SLOW=$((per * 10 / START_MS))
[ "$SLOW" -lt 100 ] && SLOW=100
[ "$SLOW" -gt 1000 ] && SLOW=1000
say "guest speed: $((per / 10)).$((per % 10)) ms a program start; every bound x$((SLOW / 100)).$((SLOW % 100 / 10))"
# "windows" is the 64-bit build, "windows-i686" the 32-bit one.
ARCHES=()
for part in $TARVO_PARTS; do
  case $part in
    linux) ;;
    windows) ARCHES+=(x86_64) ;;
    windows-i686) ARCHES+=(i686) ;;
    *) say "no such part: $part"; exit 1 ;;
  esac
done
[[ " $TARVO_PARTS " == *" linux "* ]] && linux_part
[ ${#ARCHES[@]} -gt 0 ] && windows_part
if [ ${#SKIPPED[@]} -gt 0 ]; then
  say "${#SKIPPED[@]} not run, as a step before them failed:"
  printf 'kernel:   %s\n' "${SKIPPED[@]}"
fi
if [ ${#FAILED[@]} -gt 0 ]; then
  say "${#FAILED[@]} failed:"
  printf 'kernel:   %s\n' "${FAILED[@]}"
  exit 1
fi
exit 0
