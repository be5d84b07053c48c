#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Takes the README's screenshot: the dialog under Xvfb against a virtual
# converter, saved to docs/screenshot.png (or the path given).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh build display

build=${BUILD_DIR:-build/run}
out=${1:-docs/screenshot.png}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --target TarvoNCtrl -j"$(nproc)"

mkdir -p "$(dirname "$out")"
out="$(cd "$(dirname "$out")" && pwd)/$(basename "$out")"
# A fixed DPI and style so that the picture does not depend on the machine's settings.
xvfb-run -a -s "-screen 0 1024x768x24 -dpi 96" env QT_QPA_PLATFORM=xcb QT_STYLE_OVERRIDE=Fusion \
  QT_FONT_DPI=96 "$build/app/TarvoNCtrl" --demo --screenshot "$out"
echo "Screenshot: $out"
