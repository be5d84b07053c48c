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

winepath_of() {  # a Unix path as Wine's Z: drive shows it
  printf 'Z:%s' "$(tr / '\\' <<<"$1")"
}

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

# tarvonctl.exe under Wine: Wine's own HID devices are walked and none is a
# converter. Each case: exit code, text the output must hold, arguments.
tarvonctl="$root/x86_64/cli/tarvonctl.exe"
if [ -f "$tarvonctl" ]; then
  presets="$root/presets"
  mkdir -p "$presets"
  printf '{"Setup Level": "0IRE"}\n' > "$presets/studio.json"
  failed=0
  check() {  # expected exit code, expected text, arguments...
    local want=$1 text=$2 out rc
    shift 2
    set +e
    out=$("$wine64" "$tarvonctl" "$@" 2>&1 | tr -d '\r')
    rc=${PIPESTATUS[0]}
    set -e
    if [ "$rc" -eq "$want" ] && grep -qF -- "$text" <<<"$out"; then
      echo "windows: tarvonctl $*: exit $rc, \"$text\""
    else
      echo "windows: FAILED: tarvonctl $*: exit $rc (expected $want), output:" >&2
      printf '%s\n' "$out" >&2
      failed=1
    fi
  }
  check 0 "No converter found." list
  check 0 '"devices": []' --json list
  check 3 "no converter found" info
  check 3 "no converter found" load "$(winepath_of "$presets/studio.json")"
  check 2 "cannot open preset" load 'C:\no-such-folder\preset.json'
  check 0 "Settings word:       0x050499A9" decode 0x050499A9
  check 5 "Unix domain socket" simulate --socket x
  [ "$failed" -eq 0 ] || exit 1
fi

# 32-bit, as the converter's own tool is: it must build; this machine cannot run it.
configure i686
cmake --build "$root/i686" -j"$jobs"
echo "windows: x86_64 tests passed under Wine, i686 built"
