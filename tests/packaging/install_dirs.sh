#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The udev, systemd and sysusers.d folders come from the system's pkg-config
# files, asked for the build's prefix; a folder the system keeps outside the
# prefix, or a system without the files, gets its usual place under the prefix.
#   install_dirs.sh SOURCE
set -euo pipefail
source=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/pc" "$work/none"
# The build's own pkg-config modules, beside the test's udev and systemd.
for module in libudev xcb avahi-client libcares; do
  file=$(pkg-config --variable=pcfiledir "$module")/$module.pc
  [ -f "$file" ] && cp "$file" "$work/pc/" && cp "$file" "$work/none/"
done
# As systemd writes its own: the folders by prefix and root prefix.
cat > "$work/pc/systemd.pc" <<'EOF'
prefix=/usr
root_prefix=
systemdsystemunitdir=${root_prefix}/lib64/systemd/system
sysusersdir=${prefix}/share/sysusers.d
Name: systemd
Description: the test's systemd
Version: 252
EOF
# As Debian 12's udev has it: a fixed folder, outside /usr.
cat > "$work/pc/udev.pc" <<'EOF'
udevdir=/lib/udev
Name: udev
Description: the test's udev
Version: 252
EOF

failed=0
n=0
# pkg-config folder, prefix, then the udev, unit and sysusers.d folders wanted
while read -r pc prefix udev units sysusers; do
  n=$((n + 1))
  build=$work/build-$n
  PKG_CONFIG_LIBDIR=$work/$pc PKG_CONFIG_PATH= cmake -S "$source" -B "$build" -DBUILD_TESTING=OFF \
    -DTARVO_BUILD_GUI=OFF -DCMAKE_INSTALL_PREFIX="$prefix" >"$work/log" 2>&1 ||
    { echo "install_dirs: configure failed:" >&2; cat "$work/log" >&2; exit 1; }
  for pair in "TARVO_UDEV_RULES_DIR=$udev" "TARVO_SYSTEMD_UNIT_DIR=$units" "TARVO_SYSUSERS_DIR=$sysusers"; do
    got=$(sed -n "s/^${pair%%=*}:STRING=//p" "$build/CMakeCache.txt")
    if [ "$got" != "${pair#*=}" ]; then
      echo "install_dirs: FAILED: pkg-config files of $pc, prefix $prefix: ${pair%%=*} is \"$got\", not \"${pair#*=}\"" >&2
      failed=1
    fi
  done
done <<'EOF'
pc /usr lib/udev/rules.d lib64/systemd/system share/sysusers.d
pc /opt/tarvo lib/udev/rules.d lib64/systemd/system share/sysusers.d
none /usr lib/udev/rules.d lib/systemd/system lib/sysusers.d
EOF
[ "$failed" -eq 0 ] && echo "install_dirs: the folders follow pkg-config, under the prefix"
exit "$failed"
