#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the libFuzzer targets with clang in build/fuzz and runs each for the
# given number of seconds (default 60), starting from its seed corpus in
# fuzz/corpus/<name>/ (reopen: input_report's). New inputs go to
# build/fuzz/corpus/<name>/, crashes to build/fuzz/artifacts/. Exits non-zero
# when a target finds a fault.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
case "$seconds" in
  ''|*[!0-9]*) echo "usage: $0 [seconds]" >&2; exit 2 ;;
esac

bash scripts/deps.sh fuzz

build=${FUZZ_BUILD_DIR:-build/fuzz}
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARVO_FUZZ=ON -DBUILD_TESTING=OFF -DTARVO_BUILD_GUI=OFF
cmake --build "$build" --target fuzzers -j2

status=0
for exe in "$build"/fuzz/*_fuzz; do
  name=$(basename "$exe" _fuzz)
  work="$build/corpus/$name"
  artifacts="$build/artifacts/$name/"
  mkdir -p "$work" "$artifacts"
  echo "== $name: ${seconds}s"
  options=()
  # Its converters stay open from input to input, their logs filling and turning
  # over, so no one input frees what it allocates and libFuzzer would run a leak
  # scan after most of them; LeakSanitizer still checks at exit, and the device
  # tests run under it.
  case "$name" in input_report | reopen) options+=(-detect_leaks=0) ;; esac
  seeds="fuzz/corpus/$name"
  # reopen reads its inputs as input_report does, and starts from the same seeds.
  [ "$name" = reopen ] && seeds=fuzz/corpus/input_report
  # The seed corpus is read only; the first directory receives what the run finds.
  # An input that runs 25 s has hung (the device's longest wait is 5 s).
  if ! "$exe" "${options[@]}" -max_total_time="$seconds" -timeout=25 -print_final_stats=1 -artifact_prefix="$artifacts" \
      "$work" "$seeds"; then
    echo "== $name: FAULT (see $artifacts)" >&2
    status=1
  fi
done
exit $status
