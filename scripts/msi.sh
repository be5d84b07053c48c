#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The Windows Installer packages: one .msi per architecture, built by wixl from
# the files of the mingw builds' zips (dist/windows/tarvonctrl.wxs), then used as a
# deployment tool does, with msiexec under Wine in a prefix of their own: a
# silent install over an older package (the upgrade), the files, the shortcut
# and the entry under installed programs checked, the installed tarvonctl.exe
# run, a newer package refused over it, and a silent removal that must leave
# nothing behind. This host runs no 32-bit code: the x86 package is installed
# and removed, its programs compared with the build's but not run.
# Run by scripts/package.sh, after the zips.
#   WINDOWS_BUILD_DIR  the mingw builds (build/windows); each gets packages/*.msi
set -euo pipefail
cd "$(dirname "$0")/.."
source=$PWD

bash scripts/deps.sh msi
started=$(date +%s)

version=$(sed -n '1s/^tarvonctrl (\([^)]*\)).*/\1/p' dist/linux/changelog)
windows=$(mkdir -p "${WINDOWS_BUILD_DIR:-build/windows}" && cd "${WINDOWS_BUILD_DIR:-build/windows}" && pwd)
work=$windows/installer
rm -rf "$work"
mkdir -p "$work"

failed=0
fail() {
  echo "installer: FAILED: $*" >&2
  failed=1
}

# The version in whose place a package puts itself: its first three fields,
# the third one up (Windows Installer compares no more).
upgrade_below() {  # version
  local a b c
  IFS=. read -r a b c _ <<<"$1"
  echo "$a.$b.$((c + 1))"
}

# build_msi ARCH VERSION OUTPUT [README]: the package of a mingw build's zip
# files; README, if given, is packed in place of the build's.
build_msi() {
  local arch=$1 pkg_version=$2 out=$3 stage win64=no folder=ProgramFilesFolder platform=x86
  stage=$work/stage-$arch-$pkg_version
  rm -rf "$stage"
  cmake --install "$windows/$arch" --component zip --prefix "$stage" --strip >/dev/null
  cp ui/res/icons/tarvonctrl.ico "$stage/tarvonctrl.ico"
  [ -n "${4:-}" ] && cp "$4" "$stage/README.md"
  if [ "$arch" = x86_64 ]; then
    win64=yes folder=ProgramFiles64Folder platform=x64
  fi
  # wixl takes the files' paths relative to where it runs.
  (cd "$stage" && wixl -a "$platform" -o "$out" \
    -D Version="$pkg_version" -D UpgradeBelow="$(upgrade_below "$pkg_version")" -D Win64=$win64 \
    -D ProgramFilesDir=$folder -D Stage=. -D Icon=tarvonctrl.ico "$source/dist/windows/tarvonctrl.wxs")
  [ -s "$out" ] || { echo "installer: wixl made no $out" >&2; exit 1; }
}

# --- The packages ---------------------------------------------------------------
declare -A msi
for arch in x86_64 i686; do
  # The builds of scripts/windows.sh, or made here with both programs.
  if ! grep -qw TarvoNCtrl <<<"$(cmake --build "$windows/$arch" --target help 2>/dev/null)"; then
    bash scripts/deps.sh windows
    cmake --preset "windows-$arch" -B "$windows/$arch" -DTARVO_BUILD_GUI=ON >/dev/null
  fi
  cmake --build "$windows/$arch" -j"$(nproc)" --target tarvonctl TarvoNCtrl >/dev/null
  mkdir -p "$windows/$arch/packages"
  msi[$arch]=$windows/$arch/packages/tarvonctrl-$version-windows-$arch.msi
  build_msi "$arch" "$version" "${msi[$arch]}"
  echo "installer: ${msi[$arch]}, $(stat -c %s "${msi[$arch]}") bytes"
  # What Windows reads from the package before it installs anything.
  properties=$(msiinfo export "${msi[$arch]}" Property)
  for want in "ProductName	TarvoNCtrl" "ProductVersion	$version" "Manufacturer	TarvoNCtrl developers" \
    "ALLUSERS	1" "UpgradeCode	{D8F48465-ACAE-4DA0-B87D-E1B16DBD1E6C}" "ARPPRODUCTICON	TarvoNCtrl.ico"; do
    grep -qxF "$want" <<<"$(tr -d '\r' <<<"$properties")" || fail "$arch: the package's Property table has no \"$want\""
  done
  template=$(msiinfo suminfo "${msi[$arch]}" | sed -n 's/^Template: //p')
  want_template="x64;1033"
  [ "$arch" = i686 ] && want_template="Intel;1033"
  [ "$template" = "$want_template" ] || fail "$arch: the package is for \"$template\", not \"$want_template\""
done

# --- Under Wine ------------------------------------------------------------------
source scripts/lib/wine.sh
# No menu entries made for Wine's shortcuts in this machine's own desktop.
wine_env "$work/wineprefix" ";winemenubuilder.exe=d"
export DISPLAY=
trap '"$wineserver" -k 2>/dev/null || true' EXIT
wine_boot 300 >/dev/null 2>&1

wine_run() {  # the exit code of a Windows program, its output in $work/output
  local rc=0
  timeout -k 5 180 "$wine64" "$@" > "$work/output" 2>&1 </dev/null || rc=$?
  return "$rc"
}
msiexec() {  # msiexec's arguments; exit code as msiexec's, its log in $work/msiexec.log
  rm -f "$work/msiexec.log"
  wine_run msiexec "$@" /l*v 'Z:'"$(tr / '\\' <<<"$work/msiexec.log")"
}
# The keys under installed programs that name TarvoNCtrl, in either view of the
# registry. A query that fails right after msiexec (CI once read no entry
# after a refused install, where one was) is tried three times, and a
# failure stays in the answer, where every check sees it, rather than taken
# for "no key".
uninstall_keys() {
  local view attempt found=""
  for view in 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' \
    'HKLM\Software\Wow6432Node\Microsoft\Windows\CurrentVersion\Uninstall'; do
    for attempt in 1 2 3; do
      if wine_run reg query "$view" /s; then
        found+=$(tr -d '\r' < "$work/output" | awk -v RS= '/DisplayName[ \t]+REG_SZ[ \t]+TarvoNCtrl(\n|$)/')$'\n'
        continue 2
      fi
      # A view with nothing installed in it yet has no such key.
      grep -q 'Unable to find the specified registry key' "$work/output" && continue 2
      echo "installer: reg query $view failed (attempt $attempt): $(tr -d '\r' < "$work/output" | head -n 3)" >&2
      sleep 2
    done
    found+="reg query of $view failed three times"$'\n'
  done
  sed '/^$/d' <<<"$found"
}
# Windows Installer's own record of TarvoNCtrl, where the product's icon is.
product_keys() {
  wine_run reg query 'HKLM\Software\Classes\Installer\Products' /s || return 0
  tr -d '\r' < "$work/output" | awk -v RS= '/ProductName[ \t]+REG_SZ[ \t]+TarvoNCtrl(\n|$)/'
}
# What of the prefix's C: drive and registry an install may leave: whatever
# names TarvoNCtrl, and Windows Installer's cache.
footprint() {
  # The registry reaches its files when the server ends.
  timeout 60 "$wineserver" -k 2>/dev/null || true
  timeout 60 "$wineserver" -w || true
  (cd "$WINEPREFIX/drive_c" && find . | { grep -i -e tarvo -e '^\./windows/installer/' || true; } | sort)
  cat "$WINEPREFIX/system.reg" "$WINEPREFIX/user.reg" | { grep -ai 'tarvo' || true; } |
    sed 's/^\(\[[^]]*\]\) [0-9]*$/\1/' | sort
}
show_log() {
  [ -f "$work/msiexec.log" ] && iconv -f UTF-16LE -t UTF-8 "$work/msiexec.log" 2>/dev/null | tr -d '\r' | tail -n 30 >&2
  cat "$work/output" >&2
}

before=$(footprint)
older=1.0.0.1
newer=1.0.1.0
for arch in x86_64 i686; do
  folder='Program Files'
  [ "$arch" = i686 ] && folder='Program Files (x86)'
  dir="$WINEPREFIX/drive_c/$folder/TarvoNCtrl"
  stage=$work/stage-$arch-$version
  old_msi=$work/tarvonctrl-$older-$arch.msi
  new_msi=$work/tarvonctrl-$newer-$arch.msi
  printf 'The README of an older package.\n' > "$work/old-README.md"
  build_msi "$arch" "$older" "$old_msi" "$work/old-README.md"
  build_msi "$arch" "$newer" "$new_msi"

  # The older package, then this one over it: one entry, the new files.
  msiexec /i "$(tr / '\\' <<<"Z:$old_msi")" /qn || { fail "$arch: msiexec /i of $older: exit $?"; show_log; continue; }
  cmp -s "$dir/README.md" "$work/old-README.md" || fail "$arch: $older did not install its README"
  msiexec /i "$(tr / '\\' <<<"Z:${msi[$arch]}")" /qn || { fail "$arch: msiexec /i over $older: exit $?"; show_log; continue; }
  for file in TarvoNCtrl.exe tarvonctl.exe README.md LICENSE.txt; do
    cmp -s "$dir/$file" "$stage/$file" || fail "$arch: $folder/TarvoNCtrl/$file is not the one of $version"
  done
  keys=$(uninstall_keys)
  [ "$(grep -c 'DisplayName' <<<"$keys")" -eq 1 ] && ! grep -q 'failed three times' <<<"$keys" || fail "$arch: not one entry under installed programs after the upgrade: $keys"
  for want in "DisplayVersion[[:space:]]+REG_SZ[[:space:]]+$version\$" \
    'Publisher[[:space:]]+REG_SZ[[:space:]]+TarvoNCtrl developers$' \
    'UninstallString[[:space:]]+REG_(EXPAND_)?SZ[[:space:]]+MsiExec\.exe /X\{'; do
    grep -qiE "$want" <<<"$keys" || fail "$arch: the entry under installed programs has no /$want/: $keys"
  done
  # Installed programs shows the icon Windows Installer keeps for the product.
  icon=$(product_keys | sed -nE 's/.*ProductIcon[[:space:]]+REG_SZ[[:space:]]+//p' | head -n 1)
  icon_file=$WINEPREFIX/drive_c/$(sed -e 's/^[Cc]:\\//' -e 's|\\|/|g' <<<"$icon")
  [ -n "$icon" ] && cmp -s "$icon_file" ui/res/icons/tarvonctrl.ico ||
    fail "$arch: the product's icon \"$icon\" is not the programs' icon"
  # Windows puts a per-machine package's shortcut in the Start menu of all
  # users; Wine 8 in the installing user's.
  link=""
  for programs in ProgramData/Microsoft/Windows "users/$(id -un)/AppData/Roaming/Microsoft/Windows"; do
    [ -f "$WINEPREFIX/drive_c/$programs/Start Menu/Programs/TarvoNCtrl.lnk" ] &&
      link="$WINEPREFIX/drive_c/$programs/Start Menu/Programs/TarvoNCtrl.lnk"
  done
  if [ -n "$link" ]; then
    # A shell link holds its target's path as text (and in UTF-16).
    tr -d '\0' < "$link" | grep -aqF "$folder\\TarvoNCtrl\\TarvoNCtrl.exe" ||
      fail "$arch: the Start menu shortcut does not point at $folder\\TarvoNCtrl\\TarvoNCtrl.exe"
    tr -d '\0' < "$link" | grep -aqF 'TarvoNCtrl.ico' || fail "$arch: the Start menu shortcut has not the programs' icon"
  else
    fail "$arch: no Start menu shortcut (ProgramData/.../Programs/TarvoNCtrl.lnk)"
  fi
  view=64
  [ "$arch" = i686 ] && view=32
  wine_run reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\App Paths\tarvonctl.exe' /ve /reg:$view || true
  grep -qF "$folder\\TarvoNCtrl\\tarvonctl.exe" "$work/output" ||
    fail "$arch: App Paths does not name the installed tarvonctl.exe: $(cat "$work/output")"
  if [ "$arch" = x86_64 ]; then
    wine_run "C:\\$folder\\TarvoNCtrl\\tarvonctl.exe" --version || true
    out=$(tr -d '\r' < "$work/output")
    [ "$out" = "tarvonctl $version" ] || fail "$arch: the installed tarvonctl.exe --version printed \"$out\""
  else
    file "$dir/tarvonctl.exe" | grep -qF 'PE32 executable (console) Intel 80386' ||
      fail "$arch: the installed tarvonctl.exe is not a 32-bit program"
  fi
  echo "installer: $arch: $older, then $version over it: one entry, the files, the shortcut and the icon"

  # A newer package installed, this one is refused over it and leaves it be.
  msiexec /i "$(tr / '\\' <<<"Z:$new_msi")" /qn || { fail "$arch: msiexec /i of $newer: exit $?"; show_log; }
  rc=0
  msiexec /i "$(tr / '\\' <<<"Z:${msi[$arch]}")" /qn || rc=$?
  [ "$rc" -ne 0 ] || fail "$arch: $version installed over the newer $newer"
  keys=$(uninstall_keys)
  grep -qE "DisplayVersion[[:space:]]+REG_SZ[[:space:]]+$newer\$" <<<"$keys" && [ "$(grep -c DisplayName <<<"$keys")" -eq 1 ] &&
    ! grep -q 'failed three times' <<<"$keys" ||
    fail "$arch: after the refused downgrade, not $newer alone under installed programs: $keys"

  # Removed silently: nothing left, neither files nor keys.
  msiexec /x "$(tr / '\\' <<<"Z:$new_msi")" /qn || { fail "$arch: msiexec /x: exit $?"; show_log; }
  after=$(footprint)
  left=$(diff <(echo "$before") <(echo "$after") | sed -n 's/^> //p' || true)
  [ -z "$left" ] || fail "$arch: left behind after msiexec /x: $left"
  [ -z "$(uninstall_keys)" ] || fail "$arch: an entry under installed programs is left"
  echo "installer: $arch: a newer package kept, then removed silently with nothing left"
done

[ "$failed" -eq 0 ] || exit 1
echo "installer: both .msi built, installed, upgraded and removed under Wine in $(($(date +%s) - started)) s"
