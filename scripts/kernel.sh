#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The product on a real kernel: Debian's kernel booted in qemu (TCG) with a
# busybox initramfs, the host's root shared read-only into the guest under a
# tmpfs overlay, converters plugged in through /dev/uhid (tarvo-uhid over
# `tarvonctl simulate`). The guest runs tests/kernel/guest.sh: tarvonctl on the
# real hidraw nodes, then Windows' HID path through Wine.
#   scripts/kernel.sh [BUILD_DIR]  the Linux build to test (build/test)
#   WINDOWS_BUILD_DIR   the Windows builds made by scripts/windows.sh (build/windows)
#   KERNEL_WORK_DIR     initramfs, Wine prefix and console log (BUILD_DIR/kernel)
#   KERNEL_TIMEOUT      seconds the whole guest run may take (2400: a slow guest
#                       stretches its own steps' bounds, up to tenfold)
#   KERNEL_PARTS        which parts to run: "linux windows windows-i686" by default;
#                       "windows" is the 64-bit build, "windows-i686" the 32-bit one
#                       (it needs wine32:i386, whose code only the guest's kernel runs)
#   KERNEL_DEBUG=1      the guest script traces every command on the console
set -euo pipefail
cd "$(dirname "$0")/.."
source=$PWD
started=$(date +%s)

parts=${KERNEL_PARTS:-linux windows windows-i686}
sets=(kernel)
[[ " $parts " == *" windows"* ]] && sets+=(kernel-wine)
if [[ " $parts " == *" windows-i686 "* ]]; then
  # 32-bit Wine needs the i386 architecture; the guest's kernel runs its code.
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    SUDO=""
    [ "$(id -u)" -ne 0 ] && SUDO="sudo"
    $SUDO dpkg --add-architecture i386
  fi
  sets+=(kernel-wine32)
fi
bash scripts/deps.sh "${sets[@]}"
echo "kernel: packages ready after $(($(date +%s) - started)) s"

source scripts/lib/builds.sh
build=$(built "${1:-${BUILD_DIR:-build/test}}" "$test_build_stage")
work=$(mkdir -p "${KERNEL_WORK_DIR:-$build/kernel}" && cd "${KERNEL_WORK_DIR:-$build/kernel}" && pwd)
cmake --build "$build" --target tarvonctl tarvo-uhid tarvo-ember -j"$(nproc)"
arches=()
[[ " $parts " == *" windows "* ]] && arches+=(x86_64)
[[ " $parts " == *" windows-i686 "* ]] && arches+=(i686)
windows=${WINDOWS_BUILD_DIR:-build/windows}
for arch in "${arches[@]}"; do
  arch_build=$(built "$windows/$arch" "scripts/windows.sh")
  windows=$(dirname "$arch_build")
  for exe in "$windows/$arch"/{cli/tarvonctl.exe,tests/kernel/kernel_windows_hid_test.exe,tests/kernel/dialog_driver.exe}; do
    [ -f "$exe" ] || { echo "kernel: $exe is missing; run scripts/windows.sh first" >&2; exit 1; }
  done
done

# Debian's newest kernel with its modules.
kernel=$(ls /boot/vmlinuz-*-amd64 | sort -V | tail -n 1)
release=${kernel#/boot/vmlinuz-}
modules=/lib/modules/$release
[ -f "$modules/modules.dep" ] || { echo "kernel: no modules for $release" >&2; exit 1; }

# The initramfs: busybox, the modules the guest needs (in load order), /init.
initramfs=$work/initramfs
rm -rf "$initramfs"
mkdir -p "$initramfs"/{bin,dev,proc,sys,mnt,lib/modules}
cp /bin/busybox "$initramfs/bin/busybox"
: > "$initramfs/modules"
for module in hid uhid hid-generic virtio_ring virtio virtio_pci_modern_dev virtio_pci_legacy_dev virtio_pci \
  netfs fscache 9pnet 9pnet_virtio 9p overlay; do
  pattern="/${module//[-_]/[-_]}\.ko(\.xz|\.zst|\.gz)?"
  file=$(grep -oE "^[^:]*$pattern:" "$modules/modules.dep" | tr -d : || true)
  if [ -z "$file" ]; then
    # Built in, or not in this kernel at all: the guest finds out which.
    grep -qE "$pattern\$" "$modules/modules.builtin" ||
      { echo "kernel: module $module is neither built in nor in $modules" >&2; exit 1; }
    continue
  fi
  case $file in
    *.xz) xz -dc "$modules/$file" ;;
    *.zst) zstd -qdc "$modules/$file" ;;
    *.gz) gzip -dc "$modules/$file" ;;
    *) cat "$modules/$file" ;;
  esac > "$initramfs/lib/modules/$module.ko"
  echo "$module" >> "$initramfs/modules"
done
# The Wine prefix is made here, where it takes seconds instead of minutes, and
# the guest uses it under its overlay; but a prefix with a 32-bit half runs
# 32-bit code while it is made, which this host's kernel may refuse, so the
# guest makes that one itself.
source scripts/lib/wine.sh
template=""
if [ ${#arches[@]} -gt 0 ] && [[ " ${arches[*]} " != *" i686 "* ]]; then
  template=$work/wineprefix
  if [ ! -f "$template/.tarvo-ready" ]; then
    rm -rf "$template"
    (
      wine_env "$template"
      export DISPLAY=
      wine_boot 600
      wine_bus_reads_hidraw
      "$wineserver" -w
    )
    touch "$template/.tarvo-ready"
  fi
fi

# What the guest script needs to know, kept out of the kernel command line.
quoted() {  # single-quoted for busybox sh and bash alike, whatever the value holds
  local q="'\\''"
  printf "'%s'" "${1//\'/$q}"
}
{
  echo "TARVO_SOURCE=$(quoted "$source")"
  echo "TARVO_BUILD=$(quoted "$build")"
  echo "TARVO_WINDOWS_BUILD=$(quoted "$windows")"
  echo "TARVO_WORK=$(quoted "$work")"
  echo "TARVO_WINE_TEMPLATE=$(quoted "$template")"
  echo "TARVO_PARTS=$(quoted "$parts")"
  echo "TARVO_DEBUG=$(quoted "${KERNEL_DEBUG:-0}")"
} > "$initramfs/tarvo.env"
cp tests/kernel/init "$initramfs/init"
chmod +x "$initramfs/init"
(cd "$initramfs" && find . | cpio -o -H newc --quiet | gzip -1) > "$work/initramfs.cpio.gz"

echo "kernel: initramfs and Wine prefix ready after $(($(date +%s) - started)) s"

console=$work/console.log
rm -f "$console"
booted=$(date +%s)
set +e
timeout "${KERNEL_TIMEOUT:-2400}" qemu-system-x86_64 -accel tcg,thread=multi -smp "$(nproc)" -m 3G \
  -kernel "$kernel" -initrd "$work/initramfs.cpio.gz" -append "console=ttyS0 panic=-1 loglevel=4" \
  -display none -monitor none -serial "file:$console" -nic none -no-reboot \
  -virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap </dev/null
qemu=$?
set -e
tr -d '\r' < "$console" > "$console.txt"
grep -a '^kernel:' "$console.txt" || true
if [ "$qemu" -ne 0 ] || ! grep -aqx 'kernel: passed' "$console.txt"; then
  echo "kernel: FAILED (qemu exit $qemu, $(($(date +%s) - booted)) s in the guest); the guest's console:" >&2
  cat -v "$console.txt" >&2
  exit 1
fi
echo "kernel: passed; $(($(date +%s) - booted)) s in the guest, $(($(date +%s) - started)) s in all"
