# SPDX-License-Identifier: GPL-3.0-or-later
# Wine in the guest, sourced: a display, the Windows builds' programs copied
# where they can run, the prefix (the host's, or one with a 32-bit half made
# here) booted, and what could not be set up recorded per build in BROKEN.
. "$TARVO_SOURCE/scripts/lib/wine.sh"
# Per build, why its cases cannot run: a step they all need did not happen.
declare -A BROKEN=()

loader_of() {  # arch: the Wine loader that runs its programs
  if [ "$1" = i686 ]; then echo /usr/lib/wine/wine; else echo /usr/lib/wine/wine64; fi
}

# runnable ARCH CASE: whether the build's cases can run; if not, CASE is skipped.
runnable() {
  [ -z "${BROKEN[$1]:-}" ] && return 0
  skip "$2" "${BROKEN[$1]}"
  return 1
}

# wine_display: a display for the dialogs, there before Wine's desktop starts;
# XVFB is its process. The Wine settings are exported here too.
XVFB=""
wine_display() {
  # The prefix made on the host, if it was; what Wine writes to it goes to the overlay's tmpfs.
  export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEPREFIX=$TARVO_WINE_TEMPLATE
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$run/display" 2>/dev/null &
  XVFB=$!
  wait_for "$run/display" '^[0-9]+$' 1 30 || { fail "Xvfb" "no display" ""; return 1; }
  export DISPLAY=":$(cat "$run/display")"
}

# wine_programs: each build's programs in $run/win/ARCH. Windows programs run
# from the guest's tmpfs: run from the 9p share they fault.
wine_programs() {
  local arch
  for arch in "${ARCHES[@]}"; do
    mkdir -p "$run/win/$arch"
    find "$TARVO_WINDOWS_BUILD/$arch" -name '*.exe' -path '*/tests/*' -exec cp {} "$run/win/$arch/" \;
    cp "$TARVO_WINDOWS_BUILD/$arch/cli/tarvonctl.exe" "$TARVO_WINDOWS_BUILD/$arch/app/win32/TarvoNCtrl.exe" "$run/win/$arch/"
  done
}

# wine_up T0: the prefix made if the host did not make it, then Wine booted;
# the times said are from T0 (ms). Wine 8's bus driver lists only the
# converters plugged in before this.
wine_up() {
  local t0=$1 rc arch
  if [ -z "$TARVO_WINE_TEMPLATE" ]; then
    # A prefix with a 32-bit half is made here: making it runs 32-bit code,
    # which only the guest's kernel does.
    export WINEPREFIX=$run/wineprefix WINEARCH=win64
    timeout -k 5 "$(bound 600)" "$wine64" wineboot -i > "$run/wineboot" 2>&1 </dev/null
    rc=$?
    wine_bus_reads_hidraw timeout -k 5 "$(bound 120)" >> "$run/wineboot" 2>&1 </dev/null
    # wineboot returns while programs it started may still be writing the
    # prefix: they are waited for, not killed.
    timeout -k 5 "$(bound 300)" "$wineserver" -w
    say "Wine prefix made after $((($(now_ms) - t0) / 1000)) s (wineboot exit $rc)"
    if [[ " ${ARCHES[*]} " == *" i686 "* ]] && [ ! -f "$WINEPREFIX/drive_c/windows/syswow64/kernel32.dll" ]; then
      fail "the Wine prefix's 32-bit half" "no syswow64/kernel32.dll (wineboot exit $rc)" "$(cat "$run/wineboot")"
      BROKEN[i686]="the Wine prefix has no 32-bit half"
    fi
  fi
  "$wineserver" -p
  timeout -k 5 "$(bound 300)" "$wine64" wineboot -r > "$run/wineboot" 2>&1 </dev/null
  rc=$?
  if [ "$rc" -ne 0 ]; then
    fail "Wine's boot" "wineboot -r: exit $rc" "$(cat "$run/wineboot")"
    for arch in "${ARCHES[@]}"; do BROKEN[$arch]="Wine did not boot"; done
  else
    # Wine draws the windows' frames itself. Left managed, every window it
    # hides waits 2 s for a window manager that is not there, which doubles
    # the 32-bit dialog tests' time: the setting is read back.
    local x11='HKCU\Software\Wine\X11 Driver'
    timeout -k 5 "$(bound 120)" "$wine64" reg add "$x11" /v Managed /d N /f >> "$run/wineboot" 2>&1 </dev/null
    timeout -k 5 "$(bound 120)" "$wine64" reg query "$x11" /v Managed > "$run/managed" 2>&1 </dev/null
    if ! tr -d '\r' < "$run/managed" | grep -qE '^ *Managed +REG_SZ +N$'; then
      fail "Wine told there is no window manager" "Managed is not N in $x11" "$(cat "$run/wineboot" "$run/managed")"
    fi
  fi
  say "Wine up after $((($(now_ms) - t0) / 1000)) s"
}

wine_down() {
  "$wineserver" -k
  kill "$XVFB" 2>/dev/null
}
