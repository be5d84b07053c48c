#!/usr/bin/env bash
# The project's test command: installs what is missing, configures, builds and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh build-essential cmake pkg-config \
  qt6-base-dev libudev-dev nlohmann-json3-dev libcli11-dev \
  libgtest-dev libgmock-dev libbenchmark-dev \
  umockdev libumockdev-dev xvfb xauth libxcb1-dev clang libclang-rt-14-dev valgrind

build=${BUILD_DIR:-build/test}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVO_WERROR=ON
cmake --build "$build" -j"$(nproc)"
QT_QPA_PLATFORM=offscreen ctest --test-dir "$build" --output-on-failure -j"$(nproc)"
bash scripts/windows.sh  # Windows: cross-built with mingw-w64, tests run under Wine
bash scripts/package.sh  # the .deb, man pages, completions, metainfo and Windows zips, checked
bash scripts/ansible.sh  # the Ansible collection: real playbooks against simulated converters
bash scripts/kernel.sh "$build"  # a real kernel in qemu: hidraw and Windows' HID path, converters on uhid

# The same tests under the sanitizers, then each fuzz target for a minute
# (TARVO_QUICK=1 skips both, for a quick local run).
if [ "${TARVO_QUICK:-0}" != 1 ]; then
  bash scripts/sanitize.sh all
  if command -v clang++ >/dev/null; then
    bash scripts/fuzz.sh "${TARVO_FUZZ_SECONDS:-60}"
  fi
fi
