# SPDX-License-Identifier: GPL-3.0-or-later
# The builds one stage takes from another; sourced. A stage run alone in a
# fresh clone says which stage makes what it is missing, rather than fail in cd.

# built FOLDER STAGE: FOLDER as an absolute path, or a message naming STAGE and
# the end of the script when FOLDER holds no configured build.
built() {
  if [ ! -f "$1/CMakeCache.txt" ]; then
    echo "$(basename "$0" .sh): $1 is not a configured build; run $2 first" >&2
    exit 1
  fi
  (cd "$1" && pwd)
}

# The test command's Linux build, as its configure and build stages make it.
test_build_stage="scripts/test.sh (or its dependencies, configure and build stages)"
