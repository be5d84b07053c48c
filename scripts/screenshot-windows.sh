#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Takes the README's Windows screenshot: TarvoNCtrl.exe --demo under Wine in a
# Wine desktop (which draws the caption bar) on Xvfb, saved to
# docs/screenshot-windows.png (or the path given). Uses the x86_64 build of
# scripts/windows.sh and its Wine prefix.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh screenshot-windows
root=$(cd "${WINDOWS_BUILD_DIR:-build/windows}" && pwd)
nctrl="$root/x86_64/app/win32/TarvoNCtrl.exe"
[ -f "$nctrl" ] || { echo "no $nctrl: run scripts/windows.sh first" >&2; exit 1; }
out=${1:-docs/screenshot-windows.png}
mkdir -p "$(dirname "$out")"
out="$(cd "$(dirname "$out")" && pwd)/$(basename "$out")"
source scripts/lib/wine.sh
wine_env "$root/wineprefix"

# Under a private X server of the screenshot's size: this script again, inside it.
if [ "${TARVO_SHOT_INNER:-0}" != 1 ]; then
  exec xvfb-run -a -s "-screen 0 640x760x24 -dpi 96" env TARVO_SHOT_INNER=1 bash "$0" "$out"
fi
timeout 60 "$wine64" explorer /desktop=tarvo,640x760 "$nctrl" --demo &
app=$!
sleep 8  # the prefix is up and the first read has shown
import -window root "$out.full.png"
xdotool key Escape || true
wait "$app" || true
# Cut the dialog out of the desktop around it.
bg=$(convert "$out.full.png" -format '%[pixel:p{639,759}]' info:)
convert "$out.full.png" -bordercolor "$bg" -border 1 -trim +repage "$out"
rm -f "$out.full.png"
echo "Screenshot: $out"
