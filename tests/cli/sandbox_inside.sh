# SPDX-License-Identifier: GPL-3.0-or-later
# A unit's restrictions without systemd, for the units' sandbox tests: run by
# bash as the first process of new mount, IPC, UTS and PID namespaces (the
# caller's unshare adds the network's where the unit has PrivateNetwork=yes),
# it makes the sandbox and executes "$@" in it under the unit's system-call
# filter (seccomp_exec.py). Read whole before it starts (bash -c "$(<file)"),
# as /home, where a checkout may be, is hidden on the way. From the environment:
#   WORK     the work folder, /srv/unit inside
#   UNIT     the unit file, HELPER seccomp_exec.py, PYTHON the interpreter
#   DEVICES  the names in a /dev of its own (DevicePolicy=closed and
#            DeviceAllow=); empty leaves /dev as it is
#   SHM      1: a private /dev/shm in that /dev (TemporaryFileSystem=/dev/shm)
#   PROC     the options of its /proc (ProtectProc=, ProcSubset=)
#   ID       a uid and gid to run as (User=, Group=); empty stays root
set -e
mount -t tmpfs -o mode=755 tmpfs /srv && mkdir /srv/unit && mount --bind "$WORK" /srv/unit
cp "$UNIT" "$HELPER" /srv/
if [ -n "$DEVICES" ]; then
  mkdir /srv/dev && mount -t tmpfs -o mode=755 tmpfs /srv/dev
  for dev in $DEVICES; do
    touch "/srv/dev/$dev" && mount --bind "/dev/$dev" "/srv/dev/$dev"
  done
  if [ "$SHM" = 1 ]; then
    mkdir /srv/dev/shm && mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs /srv/dev/shm
  fi
  mount --move /srv/dev /dev
fi
# ProtectSystem=strict: every mount read only but /dev and /proc.
awk "{print \$5}" /proc/self/mountinfo | sort -u | while read -r point; do
  case $point in /dev | /dev/* | /proc | /proc/*) continue ;; esac
  mount -o remount,bind,ro "$point" 2>/dev/null || true
done
# PrivateTmp, ProtectHome.
for dir in /tmp /var/tmp; do mount -t tmpfs -o mode=1777 tmpfs "$dir"; done
for dir in /home /root /run/user; do
  if [ -d "$dir" ]; then mount -t tmpfs -o mode=000,ro tmpfs "$dir"; fi
done
mount -t proc -o "$PROC" proc /proc
cd /
user=()
[ -z "$ID" ] || user=(--reuid="$ID" --regid="$ID" --clear-groups)
exec setpriv "${user[@]}" --bounding-set=-all --inh-caps=-all --ambient-caps=-all --no-new-privs \
  "$PYTHON" "/srv/$(basename "$HELPER")" "/srv/$(basename "$UNIT")" "$@"
