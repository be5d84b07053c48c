#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Windows builds from Debian: cross-builds with mingw-w64, runs the Windows tests
# under Wine (64-bit) on a private Xvfb, checks TarvoNCtrl.exe as a program, and
# builds the 32-bit set.
#   WINDOWS_BUILD_DIR  where the builds and the Wine prefix go (build/windows)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh windows

root=$(mkdir -p "${WINDOWS_BUILD_DIR:-build/windows}" && cd "${WINDOWS_BUILD_DIR:-build/windows}" && pwd)
jobs=$(nproc)

source scripts/lib/wine.sh

winepath_of() {  # a Unix path as Wine's Z: drive shows it
  printf 'Z:%s' "$(tr / '\\' <<<"$1")"
}

configure() {  # arch, extra cmake arguments...
  local arch=$1
  shift
  cmake --preset "windows-$arch" -B "$root/$arch" "$@"
}

# TarvoNCtrl.exe may import Windows' own window, device and runtime DLLs, nothing else.
check_imports() {  # arch, exe
  local headers bad
  headers=$("$1-w64-mingw32-objdump" -p "$2")
  bad=$(sed -n 's/^\s*DLL Name: //p' <<<"$headers" | tr 'A-Z' 'a-z' |
    grep -vxE 'kernel32\.dll|user32\.dll|gdi32\.dll|comctl32\.dll|setupapi\.dll|hid\.dll|msvcrt\.dll' || true)
  if [ -n "$bad" ]; then
    echo "windows: FAILED: $2 imports $bad" >&2
    exit 1
  fi
  grep -q 'Subsystem.*Windows GUI' <<<"$headers" ||
    { echo "windows: FAILED: $2 is not a GUI program" >&2; exit 1; }
  echo "windows: $(basename "$2") ($1): $(stat -c %s "$2") bytes, imports only Windows' own DLLs"
}

# 64-bit: build, then run the tests under Wine.
configure x86_64 -DCMAKE_CROSSCOMPILING_EMULATOR="$wine64"
cmake --build "$root/x86_64" -j"$jobs"
check_imports x86_64 "$root/x86_64/app/win32/TarvoNCtrl.exe"

# The dialogs need a display: a private X server for this stage alone.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$root/xvfb.display" 2>/dev/null &
xvfb=$!
for _ in $(seq 100); do [ -s "$root/xvfb.display" ] && break; sleep 0.1; done
[ -s "$root/xvfb.display" ] || { echo "windows: Xvfb did not start" >&2; exit 1; }

wine_env "$root/wineprefix"
export DISPLAY=":$(cat "$root/xvfb.display")"
mkdir -p "$WINEPREFIX"
"$wineserver" -p
trap '"$wineserver" -k || true; kill "$xvfb" 2>/dev/null || true' EXIT
wine_boot 180
# Wine draws the windows' frames itself: there is no window manager here to wait for.
timeout 60 "$wine64" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null

ctest --test-dir "$root/x86_64" --output-on-failure -j"$jobs" --timeout 120

# TarvoNCtrl.exe as a user starts it: its version; then --demo, whose window must
# come up titled "Tarvo N" and end on Escape with every converter closed.
nctrl="$root/x86_64/app/win32/TarvoNCtrl.exe"
version=$(timeout 60 "$wine64" "$nctrl" --version | tr -d '\r')
release=$(sed -n 's/^#define TARVO_VERSION "\(.*\)"$/\1/p' "$root/x86_64/generated/tarvo/release.h")
[ "$version" = "TarvoNCtrl $release" ] || { echo "windows: FAILED: TarvoNCtrl --version: $version" >&2; exit 1; }
timeout 90 "$wine64" "$nctrl" --demo &
demo=$!
window=
for _ in $(seq 300); do
  window=$(xdotool search --name '^Tarvo N$' 2>/dev/null | head -1 || true)
  [ -n "$window" ] && break
  sleep 0.1
done
[ -n "$window" ] || { echo "windows: FAILED: no \"Tarvo N\" window from TarvoNCtrl --demo" >&2; exit 1; }
xprop -id "$window" WM_NAME | grep -qF 'WM_NAME(STRING) = "Tarvo N"' ||
  { echo "windows: FAILED: the dialog's X title is not \"Tarvo N\"" >&2; exit 1; }
sleep 1
xdotool key Escape
rc=0
wait "$demo" || rc=$?
[ "$rc" -eq 0 ] || { echo "windows: FAILED: TarvoNCtrl --demo ended with $rc after Escape" >&2; exit 1; }
echo "windows: TarvoNCtrl.exe --version and --demo under Wine"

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
    out=$(timeout 60 "$wine64" "$tarvonctl" "$@" 2>&1 | tr -d '\r')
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
check_imports i686 "$root/i686/app/win32/TarvoNCtrl.exe"
echo "windows: x86_64 tests passed under Wine, i686 built"
