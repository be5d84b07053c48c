#!/usr/bin/env bash
# Takes the README's Windows screenshot: TarvoNCtrl.exe --demo under Wine in a
# Wine desktop (which draws the caption bar) on Xvfb, saved to
# docs/screenshot-windows.png (or the path given). Uses the x86_64 build of
# scripts/windows.sh and its Wine prefix.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh wine wine64 xvfb xauth imagemagick
root=$(cd "${WINDOWS_BUILD_DIR:-build/windows}" && pwd)
nctrl="$root/x86_64/app/win32/TarvoNCtrl.exe"
[ -f "$nctrl" ] || { echo "no $nctrl: run scripts/windows.sh first" >&2; exit 1; }
out=${1:-docs/screenshot-windows.png}
mkdir -p "$(dirname "$out")"
out="$(cd "$(dirname "$out")" && pwd)/$(basename "$out")"
wine64=$(command -v wine64 || echo /usr/lib/wine/wine64)
export WINEPREFIX="$root/wineprefix" WINEDEBUG=-all WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml="

shot() {
  timeout 60 "$wine64" explorer /desktop=tarvo,640x760 "$nctrl" --demo &
  local app=$!
  sleep 8  # the prefix is up and the first read has shown
  import -window root "$out.full.png"
  xdotool key Escape || true
  wait "$app" || true
  # Cut the dialog out of the desktop around it.
  local bg
  bg=$(convert "$out.full.png" -format '%[pixel:p{639,759}]' info:)
  convert "$out.full.png" -bordercolor "$bg" -border 1 -trim +repage "$out"
  rm -f "$out.full.png"
}
export -f shot
export nctrl out wine64
xvfb-run -a -s "-screen 0 640x760x24 -dpi 96" bash -c shot
echo "Screenshot: $out"
