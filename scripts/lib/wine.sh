# SPDX-License-Identifier: GPL-3.0-or-later
# Wine as the stages use it; sourced. Debian installs the 64-bit loader outside
# PATH, and the wine wrapper would want wine32.
wine64=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver64)

# wine_env PREFIX [OVERRIDES]: a 64-bit prefix of the stage's own, quiet, with
# no Mono or Gecko installers; OVERRIDES (";name=mode") are added to those.
wine_env() {
  export WINEPREFIX=$1 WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=${2:-}"
}

# wine_boot SECONDS: makes the prefix, or brings it up to date, within SECONDS.
wine_boot() {
  mkdir -p "$WINEPREFIX"
  timeout "$1" "$wine64" wineboot -u
}

# wine_bus_reads_hidraw [RUNNER...]: Wine's bus driver reads /dev/hidraw*
# itself, for a machine with no SDL and no udevd (the kernel stage's guest).
# RUNNER (a timeout, say) runs each reg command.
wine_bus_reads_hidraw() {
  local value
  for value in "Enable SDL=0" "DisableUdevd=1"; do
    "$@" "$wine64" reg add 'HKLM\System\CurrentControlSet\Services\winebus' \
      /v "${value%=*}" /t REG_DWORD /d "${value#*=}" /f || return
  done
}
