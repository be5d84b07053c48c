#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The Ansible collection with the real engine: Debian's ansible-core checks it with
# ansible-test sanity, builds and installs it into a throwaway collections path, then
# runs the playbooks of its integration targets against tarvonctl simulate processes,
# and this script checks the converters' state with tarvonctl itself. Everything is
# bounded; any failure fails the script.
#   BUILD_DIR  the build holding cli/tarvonctl (build/test); built when missing
set -euo pipefail
cd "$(dirname "$0")/.."

# ansible-test sanity's tools, as Debian packages them.
bash scripts/deps.sh ansible

source scripts/lib/builds.sh
build=$(built "${BUILD_DIR:-build/test}" "$test_build_stage")
cmake --build "$build" --target tarvonctl -j"$(nproc)" >/dev/null
tool=$(realpath "$build/cli/tarvonctl")
targets=ansible/tarvo/converter/tests/integration/targets

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

failed=0
fail() {
  echo "ansible: FAILED: $*" >&2
  failed=1
}

export ANSIBLE_HOME=$work/home ANSIBLE_LOCAL_TEMP=$work/tmp ANSIBLE_REMOTE_TEMP=$work/tmp \
  ANSIBLE_COLLECTIONS_PATH=$work/collections ANSIBLE_NOCOLOR=1 ANSIBLE_RETRY_FILES_ENABLED=0 \
  ANSIBLE_PYTHON_INTERPRETER=/usr/bin/python3 ANSIBLE_DEPRECATION_WARNINGS=0

# ansible-test sanity, offline. It runs most tests in virtual environments that it
# fills from PyPI; here each is made from Debian's Python with the system's
# packages instead: the environments it prepares (without pip, which it cannot
# fetch) are replaced until its preparation passes. Left out: changelog
# (antsibull-changelog is not in Debian 12, and the collection keeps no
# changelog fragments) and pslint (PowerShell: there is none here).
python=/usr/bin/python3
pyversion=$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
sanity=(timeout 900 ansible-test sanity --local --python "$pyversion" --python-interpreter "$python"
        --skip-test changelog --skip-test pslint --color no)
collection=$work/sanity/ansible_collections/tarvo/converter
mkdir -p "$(dirname "$collection")"
cp -r ansible/tarvo/converter "$collection"
venvs=$work/sanity-home/.ansible/test/venv
for _ in 1 2 3 4 5 6 7 8 9 10; do
  prepared=0
  (cd "$collection" && HOME=$work/sanity-home "${sanity[@]}" --prime-venvs >"$work/prime.log" 2>&1) && prepared=1
  [ "$prepared" = 1 ] && break
  replaced=0
  for venv in "$venvs"/*/*/*/; do
    [ -d "$venv" ] && [ ! -f "$venv/marker.txt" ] || continue
    rm -rf "$venv"
    "$python" -m venv --without-pip --system-site-packages "$venv"
    echo '[]' >"$venv/meta.install.json"
    "$python" -c 'import yaml; print("true" if hasattr(yaml, "CLoader") else "false")' >"$venv/meta.yaml.json"
    touch "$venv/marker.txt"
    replaced=1
  done
  [ "$replaced" = 1 ] || break
done
if [ "$prepared" != 1 ]; then
  fail "ansible-test could not prepare its tests offline: $(tail -n 5 "$work/prime.log")"
elif out=$(cd "$collection" && HOME=$work/sanity-home "${sanity[@]}" 2>&1); then
  echo "ansible: ansible-test sanity: $(grep -c '^Running sanity test' <<<"$out") tests passed"
else
  fail "ansible-test sanity: $out"
fi

timeout 120 ansible-galaxy collection build --output-path "$work" ansible/tarvo/converter >/dev/null
timeout 120 ansible-galaxy collection install -p "$work/collections" "$work"/tarvo-converter-*.tar.gz >/dev/null

for module in settings info; do
  out=$(timeout 120 ansible-doc "tarvo.converter.$module" 2>&1) || fail "ansible-doc $module: $out"
  ! grep -qE 'WARNING|ERROR' <<<"$out" || fail "ansible-doc tarvo.converter.$module warns: $out"
  for part in OPTIONS EXAMPLES 'RETURN VALUES' converters; do
    grep -q "$part" <<<"$out" || fail "ansible-doc tarvo.converter.$module shows no $part"
  done
done

# A and B take settings, C has USB control off, D acknowledges writes but keeps its word,
# E takes a word without confirming it.
simulate() {  # name, then simulate options
  local name=$1
  shift
  timeout 600 "$tool" simulate --socket "$work/$name.sock" "$@" >"$work/$name.log" 2>&1 &
  pids+=($!)
}
simulate a --serial SA --port 1-1
simulate b --serial SB --port 1-2
simulate c --serial SC --port 1-3 --switch 0
simulate d --serial SD --locked
simulate e --serial SE --fault no-answer:0x02
export TARVO_VIRTUAL_DEVICES=$work/a.sock:$work/b.sock:$work/c.sock:$work/d.sock:$work/e.sock
for name in a b c d e; do
  for _ in $(seq 50); do [ -S "$work/$name.sock" ] && break; sleep 0.1; done
done

extra_vars() {
  "$python" -c 'import json, sys; print(json.dumps({"tarvonctl": sys.argv[1], "workdir": sys.argv[2]}))' "$tool" "$work"
}
play() {  # playbook, then ansible-playbook options; prints the run's output
  # As JSON: key=value words would be split at a space in a path.
  timeout 300 ansible-playbook -i localhost, -c local -e "$(extra_vars)" \
    "$targets/$1" "${@:2}" 2>&1
}
recap_changed() {  # the recap's changed count
  sed -n 's/^localhost *: .*changed=\([0-9]*\).*/\1/p'
}
words() {  # the settings words of every converter, one line
  timeout 30 "$tool" --json --all get | python3 -c \
    'import json,sys; print(" ".join(c["result"]["word"] for c in json.load(sys.stdin)))'
}
written() {  # how many settings words the simulators took
  cat "$work"/?.log | grep -c "Settings word written" || true
}

before=$(words)
out=$(play tarvo_settings/set.yml --check -e expect_changed=true) || fail "check mode: $out"
[ "$(words)" = "$before" ] || fail "check mode wrote: $before -> $(words)"
[ "$(written)" = 0 ] || fail "check mode: the simulators took a word"

out=$(play tarvo_settings/set.yml --diff -e expect_changed=true) || fail "first run: $out"
[ "$(recap_changed <<<"$out")" = 1 ] || fail "first run reports no change: $out"
for line in '-Video Input Source: HDMI' '+Video Input Source: DVI-D' '-Noise Reduction: ON' \
  '+Noise Reduction: OFF' 'converter 0 (serial SA, port 1-1)' 'converter 1 (serial SB, port 1-2)'; do
  grep -qF -- "$line" <<<"$out" || fail "diff mode does not show \"$line\": $out"
done
[ "$(written)" = 2 ] || fail "first run: $(written) words written, not 2"
after=$(words)
[ "${after%% *}" = 0x050598A9 ] || fail "first run: converter 0 holds ${after%% *}"

out=$(play tarvo_settings/set.yml -e expect_changed=false) || fail "second run: $out"
[ "$(recap_changed <<<"$out")" = 0 ] || fail "second run reports a change: $out"
[ "$(written)" = 2 ] || fail "second run wrote a word"

out=$(play tarvo_settings/failures.yml) || fail "failures: $out"
grep -qF 'USB control is disabled. To enable USB control, set rotary switch 1 (Input) to 9.' <<<"$out" ||
  fail "the failed task does not show the tool's message: $out"
got=$(words)
read -r a b c d e <<<"$got"
[ "$a $b" = "0x0605D8A9 0x0605D8A9" ] || fail "the converters with USB control on were not set: $got"
[ "$c $d" = "0x050499A9 0x050499A9" ] || fail "the failed converters changed: $got"
[ "$e" = 0x0602D9A9 ] || fail "the converter that did not confirm does not hold its last word: $got"

PATH=$(dirname "$tool"):$PATH out=$(play tarvo_info/info.yml) || fail "info: $out"

# F answers every command 200 ms late, so a set takes about 2.4 s: the module's
# 1 s time-out falls in the middle of the write. Stopped with SIGTERM, tarvonctl
# finishes it: write protect set again and the LED off; SIGKILL would leave both.
simulate f --serial SF --latency 200000
for _ in $(seq 50); do [ -S "$work/f.sock" ] && break; sleep 0.1; done
out=$(TARVO_VIRTUAL_DEVICES=$work/f.sock play tarvo_settings/timeout.yml) || fail "time-out: $out"
for _ in $(seq 100); do grep -q "LED off" "$work/f.log" && break; sleep 0.1; done
[ "$(grep -c 'LED on' "$work/f.log")" = "$(grep -c 'LED off' "$work/f.log")" ] ||
  fail "the time-out left the LED blinking: $(cat "$work/f.log")"
last=$(grep 'Write protect' "$work/f.log" | tail -n 1)
[ -z "$last" ] || [ "$last" = "Write protect set" ] || fail "the time-out left write protect released: $(cat "$work/f.log")"

[ "$failed" = 0 ] && echo "ansible: the collection's playbooks passed"
exit "$failed"
