#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The test suite under the sanitizers: every test with AddressSanitizer and
# UndefinedBehaviorSanitizer (build/asan), the device, CLI and GUI tests with
# ThreadSanitizer (build/tsan). Lean builds: -O1, no benchmarks, and the thread
# build makes only what its tests need.
# usage: scripts/sanitize.sh [asan|tsan|all]   (default all)
set -euo pipefail
cd "$(dirname "$0")/.."

what=${1:-all}
case "$what" in
  asan|tsan|all) ;;
  *) echo "usage: $0 [asan|tsan|all]" >&2; exit 2 ;;
esac
jobs=${JOBS:-$(nproc)}
# Quoted where they are used: the sanitizers split their options at spaces.
supp=$PWD/tests/reliability/sanitizer
# The presets asan and tsan (CMakePresets.json): -O1, and GCC's
# -Wmaybe-uninitialized, which misfires on instrumented code (inside <regex>, for
# one), a warning there, still an error in the plain build.
status=0

if [ "$what" != tsan ]; then
  build=${ASAN_BUILD_DIR:-build/asan}
  echo "== AddressSanitizer + UndefinedBehaviorSanitizer: every test ($build)"
  cmake --preset asan -B "$build"
  cmake --build "$build" -j"$jobs"
  # Qt's offscreen platform and fontconfig keep caches to the end; the
  # suppressions name those libraries' own allocations only. strndup is not
  # checked: libxkbcommon-x11 (the X11 test's Qt) takes it on a counted,
  # unterminated name, which strict string checks read one byte past; no code
  # of ours calls it.
  if ! ASAN_OPTIONS=detect_leaks=1:check_initialization_order=1:strict_string_checks=1:intercept_strndup=0 \
       LSAN_OPTIONS="suppressions='$supp/lsan.supp':print_suppressions=0" \
       UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
       QT_QPA_PLATFORM=offscreen \
       ctest --test-dir "$build" --output-on-failure -j"$jobs"; then
    echo "== AddressSanitizer + UndefinedBehaviorSanitizer: FAILED" >&2
    status=1
  fi
fi

if [ "$what" != asan ]; then
  build=${TSAN_BUILD_DIR:-build/tsan}
  echo "== ThreadSanitizer: device, CLI and GUI tests ($build)"
  cmake --preset tsan -B "$build"
  tests=(device_test device_manager_test cli_test ui_test fault_matrix_test soak_test ember_provider_test)
  cmake --build "$build" -j"$jobs" --target "${tests[@]}" tarvonctl TarvoNCtrl
  export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions='$supp/tsan.supp'"
  export QT_QPA_PLATFORM=offscreen
  for t in "${tests[@]}"; do
    exe=$(find "$build/tests" -type f -name "$t" -perm -u+x | head -n 1)
    if [ -z "$exe" ]; then
      echo "== $t: not built" >&2
      status=1
      continue
    fi
    # One process per case, as ctest runs them: a child started through QProcess
    # breaks the sanitizer's bookkeeping for the rest of its process (see
    # notes/reliability.md).
    cases=$("$exe" --gtest_list_tests | awk '/^[^ ]/ {suite=$1} /^  / {print suite $1}')
    echo "== tsan: $t ($(echo "$cases" | wc -l) cases)"
    if ! echo "$cases" | xargs -P "$jobs" -I{} sh -c \
        'out=$("$0" --gtest_filter="$1" 2>&1) || { echo "$out"; echo "== tsan: $1 FAILED"; exit 1; }' "$exe" {}; then
      echo "== tsan: $t FAILED" >&2
      status=1
    fi
  done
fi
exit $status
