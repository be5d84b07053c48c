#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The project's run command: installs what is missing, builds the dialog and
# starts it against a virtual converter served inside the program (--demo).
# Without a display it runs under Xvfb, leaves a screenshot and says where.
# Extra arguments go to TarvoNCtrl.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh build display

build=${BUILD_DIR:-build/run}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --target TarvoNCtrl -j"$(nproc)"
exe="$build/app/TarvoNCtrl"

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec "$exe" --demo "$@"
fi

echo "No display (DISPLAY and WAYLAND_DISPLAY are unset): running the dialog under Xvfb instead."
shot="$(pwd)/$build/screenshot.png"
rm -f "$shot"
# The dialog saves a picture of itself once the converter has been opened and read, then exits.
xvfb-run -a -s "-screen 0 1024x768x24" "$exe" --demo --screenshot "$shot" "$@"
echo "Screenshot of the dialog: $shot"
