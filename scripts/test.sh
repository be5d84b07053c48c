#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The project's test command: installs what is missing, configures, builds and
# runs every test, then prints each stage with the minutes it took.
set -euo pipefail
cd "$(dirname "$0")/.."

# As root (sudo ./scripts/test.sh): the stages install packages, install and
# purge the package with dpkg, make network namespaces, and some tests set up
# what only root can (a node another user owns, a unit's sandbox).
if [ "$(id -u)" -ne 0 ]; then
  echo "The test command runs as root (it installs packages, installs the package with dpkg and makes network namespaces): sudo ./scripts/test.sh" >&2
  exit 1
fi

build=${BUILD_DIR:-build/test}
stage_names=()
stage_seconds=()
stage_results=()
report() {
  local i total=0
  [ ${#stage_names[@]} -gt 0 ] || return 0
  echo "== stages"
  for i in "${!stage_names[@]}"; do
    total=$((total + stage_seconds[i]))
    awk -v n="${stage_names[i]}" -v s="${stage_seconds[i]}" -v r="${stage_results[i]}" \
      'BEGIN { printf "  %-28s %6.1f min  %s\n", n, s / 60, r }'
  done
  awk -v s="$total" 'BEGIN { printf "  %-28s %6.1f min\n", "total", s / 60 }'
}
# Run with sudo, the build folders go back to the user who ran it, who can
# then build in them again (the links themselves, never what they point to).
give_back() {
  [ -n "${SUDO_UID:-}" ] && [ "$SUDO_UID" != 0 ] || return 0
  chown -R -h "$SUDO_UID:${SUDO_GID:-$SUDO_UID}" -- build "$build" 2>/dev/null || true
}
trap 'give_back; report' EXIT
stage() {  # name, then the command; a failed stage ends the run
  local name=$1 start=$SECONDS rc=0
  shift
  echo "== stage: $name"
  "$@" || rc=$?
  stage_names+=("$name")
  stage_seconds+=($((SECONDS - start)))
  if [ "$rc" -ne 0 ]; then
    stage_results+=("FAILED (exit $rc)")
    exit "$rc"
  fi
  stage_results+=(ok)
}

# Nothing a stage does may write into the source tree, which a packager may
# keep read-only: what git sees beside build/ is the same after every stage.
tree_state() {
  git status --porcelain --ignored --untracked-files=normal | { grep -vxF '!! build/' || true; } | sort
}
tree_untouched() {
  if ! git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    echo "skipped: the source tree is not a git work tree, so what changed in it cannot be told"
    return 0
  fi
  local changed
  changed=$(comm -13 <(echo "$tree_before") <(tree_state))
  [ -z "$changed" ] && return 0
  echo "the test command wrote into the source tree (git status):" >&2
  echo "$changed" >&2
  return 1
}

stage "dependencies" bash scripts/deps.sh build man tests nmos
tree_before=""
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  tree_before=$(tree_state)
fi
stage "configure" cmake --preset test -B "$build"
stage "build" cmake --build "$build" -j"$(nproc)"
stage "ctest" env QT_QPA_PLATFORM=offscreen ctest --test-dir "$build" --output-on-failure -j"$(nproc)"
# Windows: cross-built with mingw-w64, tests run under Wine.
stage "windows" bash scripts/windows.sh
# The .deb (hardened), man pages, completions, metainfo, the hot-plug unit's
# exposure and the Windows zips, checked.
stage "package" bash scripts/package.sh
# The Ansible collection: ansible-test sanity, real playbooks against simulated converters.
stage "ansible" bash scripts/ansible.sh
# AMWA's NMOS Testing Tool against tarvo-nmos (skipped without ../shared/nmos).
stage "nmos" bash scripts/nmos.sh "$build"
# A real kernel in qemu: hidraw and Windows' HID path, converters on uhid.
stage "kernel (qemu)" bash scripts/kernel.sh "$build"

# The same tests under the sanitizers, then each fuzz target for a minute
# (TARVO_QUICK=1 skips both, for a quick local run).
if [ "${TARVO_QUICK:-0}" != 1 ]; then
  stage "sanitizers" bash scripts/sanitize.sh all
  if command -v clang++ >/dev/null; then
    stage "fuzzing" bash scripts/fuzz.sh "${TARVO_FUZZ_SECONDS:-60}"
  fi
fi
stage "source tree untouched" tree_untouched
