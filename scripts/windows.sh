#!/usr/bin/env bash
# Windows builds from Debian: cross-builds with mingw-w64, runs the Windows tests
# under Wine (64-bit, headless) and compiles the 32-bit build.
#   WINDOWS_BUILD_DIR  where the builds and the Wine prefix go (build/windows)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh cmake googletest nlohmann-json3-dev libcli11-dev \
  g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix wine wine64

root=$(mkdir -p "${WINDOWS_BUILD_DIR:-build/windows}" && cd "${WINDOWS_BUILD_DIR:-build/windows}" && pwd)
jobs=$(nproc)

# Debian installs the 64-bit loader outside PATH; the wine wrapper would want wine32.
wine64=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver64)

configure() {  # arch, extra cmake arguments...
  local arch=$1
  shift
  cmake -S . -B "$root/$arch" --toolchain "$PWD/cmake/mingw-w64-$arch.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVO_WERROR=ON -DTARVO_BUILD_GUI=OFF "$@"
}

# 64-bit: build, then run the tests under Wine.
configure x86_64 -DCMAKE_CROSSCOMPILING_EMULATOR="$wine64"
cmake --build "$root/x86_64" -j"$jobs"

export WINEPREFIX="$root/wineprefix" WINEDEBUG=-all WINEARCH=win64
# No display, and no Mono or Gecko installers asking for one.
export WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
mkdir -p "$WINEPREFIX"
"$wineserver" -p
trap '"$wineserver" -k || true' EXIT
"$wine64" wineboot -u

ctest --test-dir "$root/x86_64" --output-on-failure -j"$jobs"

# tarvonctl lists no converter among Wine's own HID devices, and says so by its exit code.
tarvonctl="$root/x86_64/cli/tarvonctl.exe"
if [ -f "$tarvonctl" ]; then
  set +e
  out=$("$wine64" "$tarvonctl" list 2>&1)
  rc=$?
  set -e
  printf '%s\n' "$out"
  if [ "$rc" -ne "${TARVONCTL_NO_DEVICE_EXIT:-3}" ]; then
    echo "windows: tarvonctl.exe list exited $rc, expected ${TARVONCTL_NO_DEVICE_EXIT:-3} (no converter)" >&2
    exit 1
  fi
  echo "windows: tarvonctl.exe list: no converter, exit $rc"
fi

# 32-bit, as the converter's own tool is: it must build; this machine cannot run it.
configure i686
cmake --build "$root/i686" -j"$jobs"
echo "windows: x86_64 tests passed under Wine, i686 built"
