# SPDX-License-Identifier: GPL-3.0-or-later
# The guest script's harness, sourced: the lines for the host ("kernel: ..."),
# the guest's clock and its bounds, and the checks every case is made of
# (check, in_order, skip, fail, a command in the background).
# FAILED and SKIPPED collect the cases for the summary guest.sh prints.
FAILED=()
SKIPPED=()

say() { echo "kernel: $*"; }

# Read by the shell itself: a fork costs a tenth of a second or more under TCG.
now_ms() { local t=${EPOCHREALTIME/./}; echo "${t%???}"; }

# Every bound is what a step may take in a guest as fast as this stage's when
# it has an idle 2-core host to itself, scaled by SLOW (in percent, 100 to
# 1000): how much slower this guest turned out when guest.sh measured it at boot.
SLOW=100
bound() { echo $(($1 * SLOW / 100)); }  # seconds on an idle host: seconds here

# Waits until FILE holds at least COUNT lines matching the ERE, for at most
# SECONDS (scaled); with a fifth argument, also until that file exists (exit 2).
wait_for() {  # file, ERE, count, seconds[, end file]
  local deadline=$((EPOCHSECONDS + $4 * SLOW / 100))
  while [ "$(grep -cE -- "$2" "$1" 2>/dev/null)" -lt "$3" ]; do
    [ -n "${5:-}" ] && [ -e "$5" ] && return 2
    [ "$EPOCHSECONDS" -ge "$deadline" ] && return 1
    sleep 0.1
  done
}

# The case failed: said with its output, then the tail of every converter's
# logs (converters.sh keeps them) and of the kernel's.
fail() {  # case name, what went wrong, output
  FAILED+=("$1")
  say "FAILED: $1: $2"
  printf '%s\n' "$3" | sed 's/^/    | /'
  local name f
  for name in "${!SIM[@]}"; do
    for f in "$run/$name.sim" "$run/$name.uhid"; do
      echo "    -- $f:"
      tail -n 8 "$f" | sed 's/^/    | /'
    done
  done
  echo "    -- kernel log:"
  dmesg | tail -n 8 | sed 's/^/    | /'
}

# check NAME WANT ERE COMMAND...: runs COMMAND (at most CHECK_SECONDS, 60 s, scaled);
# its exit code must be WANT ("nonzero" for any failure) and its output must match ERE.
# OUT holds the output afterwards, for what the case reads from it.
OUT=""
check() {
  local name=$1 want=$2 pattern=$3 rc limit started
  shift 3
  limit=$(bound "${CHECK_SECONDS:-60}")
  started=$EPOCHSECONDS
  # Through a file, not a pipe: Wine's services, started by the first Windows
  # program, would hold a pipe open long after the program has ended.
  timeout -k 5 "$limit" "$@" > "$run/output" 2>&1 </dev/null
  rc=$?
  OUT=$(tr -d '\r' < "$run/output")
  if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then
    fail "$name" "still running after $limit s (exit $rc)" "$OUT"
  elif { [ "$want" = nonzero ] && [ "$rc" -eq 0 ]; } || { [ "$want" != nonzero ] && [ "$rc" -ne "$want" ]; }; then
    fail "$name" "exit $rc, expected $want" "$OUT"
  elif ! grep -qE -- "$pattern" <<<"$OUT"; then
    fail "$name" "output does not match /$pattern/" "$OUT"
  else
    say "ok: $name ($((EPOCHSECONDS - started)) s)"
  fi
}

# A case that cannot run because a step before it did not happen: said once, not failed again.
skip() {  # case name, the step that did not happen
  SKIPPED+=("$1")
  say "skipped: $1: $2"
}

# in_order NAME FILE FROM ERE...: lines FROM.. of FILE hold the EREs in this order.
in_order() {
  local name=$1 file=$2 from=$3 pattern
  shift 3
  local rest
  rest=$(tail -n +"$from" "$file")
  for pattern in "$@"; do
    if ! grep -qE -- "$pattern" <<<"$rest"; then
      fail "$name" "no /$pattern/ where expected" "$(tail -n +"$from" "$file")"
      return
    fi
    rest=$(sed -E "0,/$pattern/d" <<<"$rest")
  done
  say "ok: $name"
}

# in_background OUTPUT COMMAND...: runs COMMAND (at most 30 s, scaled) in the
# background, its output to OUTPUT; OUTPUT.end gets its exit code and the time
# it ended, taken at once (waiting for it from here would add the guest's slow forks).
in_background() {
  local output=$1 limit
  shift
  limit=$(bound 30)
  rm -f "$output.end"
  { timeout -k 2 "$limit" "$@" > "$output" 2>&1 </dev/null
    echo "$? $(now_ms)" > "$output.end"; } &
}

# ended_early NAME OUTPUT WHAT: the command in_background started with OUTPUT
# ended before WHAT happened, which the case was to see.
ended_early() {
  local rc ended
  read -r rc ended < "$2.end"
  fail "$1" "the command ended (exit $rc) before $3" "$(cat "$2")"
}
