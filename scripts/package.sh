#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# What a user installs, built and checked: the man pages, completions, metainfo
# and desktop entry (ctest -L packaging), the Debian package (built as Debian
# builds one, with dpkg-buildflags and every hardening feature; its file list,
# an install and a purge with dpkg in a throwaway root, hardening-check on the
# installed programs, the exposure of the hot-plug unit and the provider's,
# lintian), the Windows zips
# and the Windows installers (scripts/msi.sh). Runs after the plain build
# of scripts/test.sh and reuses it and the builds of scripts/windows.sh; builds
# what is missing.
#   BUILD_DIR          the Linux build (build/test)
#   PACKAGE_BUILD_DIR  the build the .deb is made of (build/package)
#   WINDOWS_BUILD_DIR  the mingw builds (build/windows)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh build man deb package
if [ "$(id -u)" -ne 0 ]; then
  echo "package: cannot run: it installs and purges the package with dpkg in a throwaway root, which only root may do: run the test command as root (sudo ./scripts/test.sh)" >&2
  exit 1
fi

source scripts/lib/builds.sh
build=$(built "${BUILD_DIR:-build/test}" "$test_build_stage")
package_build=${PACKAGE_BUILD_DIR:-build/package}
version=$(sed -n '1s/^tarvonctrl (\([^)]*\)).*/\1/p' dist/linux/changelog)
# Each unit's exposure by systemd-analyze security, at most (0 best, 10 worst).
max_exposure=2.0

# Configured again: the checks whose tools were only installed now register.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build "$build" -j"$(nproc)"
ctest --test-dir "$build" -L packaging --no-tests=error --output-on-failure

# The package's own build: Debian's flags with every hardening feature (PIE,
# RELRO and bind-now, _FORTIFY_SOURCE, stack protector, stack-clash and
# control-flow protection), no tests. The file-path maps are left out: their
# value is this folder, which may hold a space, and CMake would split the flag there.
flags=$(DEB_BUILD_MAINT_OPTIONS="hardening=+all reproducible=-fixfilepath,-fixdebugpath" \
  dpkg-buildflags --export=cmdline | tr -d "'")
cppflags=$(sed -n 's/.*CPPFLAGS="\([^"]*\)".*/\1/p' <<<"$flags")
# As the tested build has it (RelWithDebInfo): no assertions.
cppflags="$cppflags -DNDEBUG"
cxxflags=$(sed -n 's/.*CXXFLAGS="\([^"]*\)".*/\1/p' <<<"$flags")
ldflags=$(sed -n 's/.*LDFLAGS="\([^"]*\)".*/\1/p' <<<"$flags")
# Debian 12's dpkg knows neither stack-clash nor control-flow protection; the
# compiler offers them where the architecture has them.
for extra in -fstack-clash-protection -fcf-protection; do
  if echo 'int main() { return 0; }' | c++ -x c++ -Werror "$extra" -o /dev/null - 2>/dev/null; then
    cxxflags="$cxxflags $extra"
  fi
done
echo "package: CXXFLAGS=$cppflags $cxxflags LDFLAGS=$ldflags"
cmake -S . -B "$package_build" -DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX=/usr \
  -DBUILD_TESTING=OFF -DTARVO_BUILD_BENCH=OFF -DTARVO_BUILD_MAN=ON \
  "-DCMAKE_CXX_FLAGS=$cppflags $cxxflags" "-DCMAKE_EXE_LINKER_FLAGS=$ldflags" \
  "-DCMAKE_SHARED_LINKER_FLAGS=$ldflags" >/dev/null
cmake --build "$package_build" -j"$(nproc)"

failed=0
fail() {
  echo "package: FAILED: $*" >&2
  failed=1
}

# Every installed file matches a line of the list, and every line a file.
check_files() {  # list file, then the files (one a line) on stdin; not in a pipeline, so that fail counts
  local patterns=() used=() file i hit
  mapfile -t patterns < <(grep -v '^#' "$1" | grep -v '^$')
  while IFS= read -r file; do
    hit=0
    for i in "${!patterns[@]}"; do
      # shellcheck disable=SC2053  # the list's lines are globs
      if [[ $file == ${patterns[i]} ]]; then
        hit=1
        used[i]=1
      fi
    done
    [ "$hit" -eq 1 ] || fail "$file is in the package but not in $1"
  done
  for i in "${!patterns[@]}"; do
    [ -n "${used[i]:-}" ] || fail "${patterns[i]} (from $1) is not in the package"
  done
}

# --- The Debian package -------------------------------------------------------
rm -rf "$package_build/packages"
(cd "$package_build" && cpack -G DEB >/dev/null)
deb=$(echo "$package_build"/packages/tarvonctrl_"$version"_*.deb)
[ -f "$deb" ] || { echo "package: no .deb made in $package_build/packages" >&2; exit 1; }
echo "package: $deb, $(stat -c %s "$deb") bytes"

check_files dist/linux/deb-files.txt < <(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./|/|')

# Dependencies come from the binaries (dpkg-shlibdeps), not from a list.
depends=$(dpkg-deb -f "$deb" Depends)
echo "package: Depends: $depends"
names=$(sed -e 's/ *([^)]*)//g' -e 's/, */\n/g' <<<"$depends")
for lib in libc6 libstdc++6 libudev1 libqt6widgets6 libc-ares2; do
  grep -qxF "$lib" <<<"$names" || fail "Depends does not name $lib"
done
[ "$(dpkg-deb -f "$deb" Architecture)" = "$(dpkg --print-architecture)" ] || fail "wrong Architecture"

# Installed and purged in a throwaway root that knows the machine's packages
# (so that Depends are checked against them); the maintainer scripts run here,
# outside a chroot, and see DPKG_ROOT.
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
cp /var/lib/dpkg/status "$root/var/lib/dpkg/status"
cp /var/lib/dpkg/info/*.list "$root/var/lib/dpkg/info/"
dpkg_root() {
  dpkg --root="$root" --force-script-chrootless --log=/dev/null "$@"
}
dpkg_root -i "$deb" >/dev/null
dpkg_root -V tarvonctrl || fail "dpkg --verify finds installed files changed"
[ "$(dpkg_root -L tarvonctrl | grep -c "^/usr/bin/")" -ge 1 ] || fail "dpkg lists no program installed"
word=$("$root/usr/bin/tarvonctl" compose video-input-source=hdmi) || true
[ "$word" = 0x000440FF ] || fail "the installed tarvonctl composed \"$word\", expected 0x000440FF"
if [ -x "$root/usr/bin/TarvoNCtrl" ]; then
  out=$("$root/usr/bin/TarvoNCtrl" --version) || true
  [ "$out" = "TarvoNCtrl $version" ] || fail "the installed TarvoNCtrl --version printed \"$out\""
fi
for page in "$root"/usr/share/man/man1/*.1.gz; do
  warnings=$(MANWIDTH=80 man --warnings=all -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "$page renders with warnings: $warnings"
done
bash -c "source /usr/share/bash-completion/bash_completion &&
         source '$root/usr/share/bash-completion/completions/tarvonctl' &&
         complete -p tarvonctl >/dev/null" || fail "the installed bash completion registers nothing"
appstreamcli validate-tree --no-net "$root" >/dev/null || fail "appstreamcli validate-tree of the installed files"
# The programs as hardening-check sees them (PIE, stack protector, fortified
# functions, RELRO, bind-now, stack-clash protection). Control-flow protection
# is built in but cannot show: a program is marked for it only when every object
# linked into it is, and Debian 12's C library start files (crt1.o, crti.o) are
# not, so the check is left out.
for program in "$root"/usr/bin/*; do
  out=$(hardening-check --nocfprotection "$program" 2>&1) || fail "hardening-check $program: $out"
  echo "package: hardening-check $(basename "$program"): $(sed -n 's/^ \(.*\): \(yes\|no\|unknown\).*/\1: \2;/p' <<<"$out" | tr '\n' ' ')"
done
# The seat rule, the provider's, and the optional plugdev rule that stays out
# of udev's folders; named so that plugdev's, once enabled, comes after the
# provider's and holds the nodes.
udev_rule="$root/usr/lib/udev/rules.d/70-tarvo-n3a.rules"
ember_rule="$root/usr/lib/udev/rules.d/70-tarvo-ember.rules"
plugdev_rule="$root/usr/share/tarvonctrl/70-tarvo-n3a-plugdev.rules"
grep -q 'TAG+="uaccess"' "$udev_rule" || fail "$udev_rule does not grant access"
grep -q 'GROUP="plugdev", MODE="0660"' "$plugdev_rule" || fail "$plugdev_rule does not give plugdev the nodes"
[[ $(basename "$ember_rule") < $(basename "$plugdev_rule") ]] || fail "$ember_rule comes after $plugdev_rule"
for rule in "$udev_rule" "$ember_rule" "$plugdev_rule"; do
  grep -qE 'ATTRS\{idVendor\}=="[0-9a-f]{4}", ATTRS\{idProduct\}=="a017"' "$rule" ||
    fail "$rule does not match the converter's ids"
  if command -v udevadm >/dev/null && udevadm verify --help >/dev/null 2>&1; then
    udevadm verify "$rule" || fail "udevadm verify $rule"
  fi
done
# The hot-plug recipe: the rule starts the unit, which runs the packaged tarvonctl.
unit="$root/usr/lib/systemd/system/tarvonctl-preset@.service"
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
[ "$exec_start" = "/usr/bin/tarvonctl --wait 30 -d path:/dev/%I load --dir /etc/tarvonctl" ] ||
  fail "$unit runs \"$exec_start\", not the packaged /usr/bin/tarvonctl"
[ -x "$root/usr/bin/tarvonctl" ] || fail "the unit's /usr/bin/tarvonctl is not installed"
verified=0
verify=$(bash tests/packaging/verify_preset_unit.sh "$unit" "$root/usr/lib/udev/rules.d/71-tarvo-n3a-preset.rules" \
  "$root/usr/bin/tarvonctl" 2>&1) || verified=$?
case $verified in
  0 | 77) ;;
  *) fail "the installed hot-plug unit or rule does not verify: $verify" ;;
esac
# The provider's and the node's units, the udev rule that gives them the
# converters and their users, as installed.
for service in tarvo-ember tarvo-nmos; do
  verified=0
  verify=$(bash tests/packaging/verify_service_unit.sh "$root/usr/lib/systemd/system/$service.service" \
    "$root/usr/lib/udev/rules.d/70-tarvo-ember.rules" "$root/usr/lib/sysusers.d/$service.conf" \
    "$root/usr/bin/$service" 2>&1) || verified=$?
  case $verified in
    0 | 77) ;;
    *) fail "the installed $service unit, rule or user does not verify: $verify" ;;
  esac
done
# Each unit's exposure: the hot-plug one for an instance as the rule starts it.
check_exposure() {  # what it is, the unit file, the name to check it under
  local units exposure
  units=$(mktemp -d)
  cp "$2" "$units/$3"
  exposure=$(cd "$units" && systemd-analyze security --offline=yes "./$3" 2>&1 |
    sed -n 's/^→ Overall exposure level for [^:]*: \([0-9.]*\) .*/\1/p')
  rm -rf "$units"
  if [ -z "$exposure" ]; then
    fail "systemd-analyze security gave no exposure for $1"
  elif awk -v e="$exposure" -v m="$max_exposure" 'BEGIN { exit !(e > m) }'; then
    fail "$1's exposure is $exposure, above $max_exposure"
  else
    echo "package: $1's exposure is $exposure (at most $max_exposure)"
  fi
}
check_exposure "the hot-plug unit" "$unit" tarvonctl-preset@hidraw0.service
check_exposure "the provider's unit" "$root/usr/lib/systemd/system/tarvo-ember.service" tarvo-ember.service
check_exposure "the node's unit" "$root/usr/lib/systemd/system/tarvo-nmos.service" tarvo-nmos.service
dpkg_root -P tarvonctrl >/dev/null
left=$(find "$root" -path "$root/var" -prune -o ! -type d -print)
[ -z "$left" ] || fail "files left after purge: $left"
echo "package: installed, verified and purged in a throwaway root"

# lintian: errors fail, and so does any hardening tag; what else it says is shown.
lintian_out=$(lintian --fail-on error --pedantic --display-info --tag-display-limit 0 "$deb" 2>&1) || {
  printf '%s\n' "$lintian_out" >&2
  fail "lintian found errors"
}
echo "package: lintian: ${lintian_out:-no tags}"
! grep -E '^[EWIPX]: [^ ]+: hardening-' <<<"$lintian_out" || fail "lintian finds the binaries not hardened"

# --- The Windows zips -----------------------------------------------------------
windows=${WINDOWS_BUILD_DIR:-build/windows}
for arch in x86_64 i686; do
  dir=$windows/$arch
  if [ ! -f "$dir/cli/tarvonctl.exe" ]; then
    bash scripts/deps.sh windows
    cmake --preset "windows-$arch" -B "$dir" -DTARVO_BUILD_GUI=OFF >/dev/null
  fi
  targets=(tarvonctl)
  grep -qw TarvoNCtrl <<<"$(cmake --build "$dir" --target help)" && targets+=(TarvoNCtrl)
  cmake --build "$dir" -j"$(nproc)" --target "${targets[@]}"
  rm -rf "$dir/packages"
  (cd "$dir" && cpack -G ZIP >/dev/null)
  name=tarvonctrl-$version-windows-$arch
  zip=$dir/packages/$name.zip
  [ -f "$zip" ] || { fail "no $zip"; continue; }
  echo "package: $zip, $(stat -c %s "$zip") bytes"
  # The dialog goes in once its Windows build is there.
  list=$(mktemp)
  grep -v '^#' dist/windows/zip-files.txt | sed "s|^|/$name/|" >"$list"
  [[ " ${targets[*]} " == *" TarvoNCtrl "* ]] || sed -i '/TarvoNCtrl.exe$/d' "$list"
  check_files "$list" < <(cmake -E tar tf "$zip" | grep -v '/$' | sed 's|^|/|')
  rm -f "$list"
  unpacked=$(mktemp -d)
  (cd "$unpacked" && cmake -E tar xf "$OLDPWD/$zip")
  want="PE32+ executable (console) x86-64"
  [ "$arch" = i686 ] && want="PE32 executable (console) Intel 80386"
  grep -qF "$want" <<<"$(file "$unpacked/$name/tarvonctl.exe")" || fail "$name/tarvonctl.exe is not a $want"
  rm -rf "$unpacked"
done

# --- The Windows installers: built from the zips' files, tested under Wine ------
bash scripts/msi.sh || fail "the Windows installers"

[ "$failed" -eq 0 ] || exit 1
echo "package: the .deb, the Windows zips and installers are built and checked"
