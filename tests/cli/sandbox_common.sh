# SPDX-License-Identifier: GPL-3.0-or-later
# What the units' sandbox tests share (sourced by tests/cli/sandbox_unit.sh and
# tests/ember/sandbox_unit.sh once `unit` is set): the skips where this machine
# cannot make the sandbox, the unit settings a test reproduces, the failures
# counted, and what any sandbox must be. sandbox_inside.sh makes the sandbox;
# make_sandbox holds its text for `bash -c`, read before /home is hidden.
make_sandbox=$(<"$(dirname "${BASH_SOURCE[0]}")/sandbox_inside.sh")
# Debian's Python, which python3-seccomp extends (another may come first on PATH).
python=/usr/bin/python3
[ -x "$python" ] || python=python3

skip() { echo "skipped: $*"; exit 77; }

# sandbox_possible WHY_ROOT UNSHARE_OPTION...: skips (77) where it is not.
sandbox_possible() {
  [ "$(id -u)" -eq 0 ] || skip "needs root for $1"
  shift
  for cmd in unshare setpriv systemd-analyze; do
    command -v "$cmd" >/dev/null || skip "no $cmd"
  done
  "$python" -c 'import seccomp' 2>/dev/null || skip "no python3-seccomp"
  [ -d /srv ] || skip "no /srv to stage the files on"
  unshare "$@" --fork true 2>/dev/null || skip "cannot make namespaces here"
}

# The settings a test reproduces; a unit without them is not the one checked.
unit_has() {
  for setting; do
    grep -qxF "$setting" "$unit" || { echo "FAILED: $unit lacks $setting"; exit 1; }
  done
}

failed=0
fail() {
  echo "FAILED: $*"
  failed=1
}

# What the sandbox is (run by `sandboxed`): no capabilities, no new privileges,
# a filter; with a uid, that user.
sandbox_is_closed() {
  local status
  status=$(sandboxed /bin/cat /proc/self/status 2>&1) || fail "cat in the sandbox: $status"
  if [ -n "${1:-}" ]; then
    grep -qE "^Uid:\s+$1\s" <<<"$status" || fail "not the service's user: $(grep ^Uid <<<"$status")"
  fi
  grep -qE '^CapEff:\s+0+$' <<<"$status" || fail "capabilities left: $(grep ^Cap <<<"$status")"
  grep -qE '^NoNewPrivs:\s+1$' <<<"$status" || fail "no_new_privs not set"
  grep -qE '^Seccomp:\s+2$' <<<"$status" || fail "no system-call filter"
}
