#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Every benchmark once, its figures not judged: a benchmark that fails (an
# error it reports, a counter the summary needs missing, a run that ends
# badly) fails this, so that scripts/bench.sh keeps running.
#   bench_smoke.sh TARVO_BENCH TARVO_CLI_BENCH
set -euo pipefail
bench=$1
cli_bench=$2
out=$(mktemp)
trap 'rm -f "$out"' EXIT

"$bench" --benchmark_out="$out" --benchmark_out_format=json >/dev/null
python3 - "$out" <<'PY'
import json, sys

data = json.load(open(sys.argv[1]))
# The counters scripts/bench.sh reads, by benchmark.
needed = {
    "BM_Transaction": ["device_us", "raw_us", "ratio", "overhead_us", "device_mean_us", "raw_mean_us"],
    "BM_CloseWithoutLed": ["close_us"],
    "BM_CloseBeyondLed": ["beyond_led_us", "close_us", "led_stop_us"],
    "BM_OpenAndFirstRead": ["device_us", "raw_us", "ratio"],
    "BM_WriteSettings": ["device_us", "raw_us", "ratio"],
    "BM_Enumerate16": ["manager_us", "transport_us", "ratio"],
    "BM_DecodeComposeSweep": ["combinations", "mismatches"],
}
failed = []
seen = set()
for b in data["benchmarks"]:
    name = b.get("run_name", b["name"]).split("/")[0]
    seen.add(name)
    if b.get("error_occurred"):
        failed.append(f"{name}: {b.get('error_message', 'failed')}")
        continue
    missing = [c for c in needed.get(name, []) if c not in b]
    if missing:
        failed.append(f"{name}: no {', '.join(missing)}")
failed += [f"{name}: did not run" for name in needed if name not in seen]
for line in failed:
    print(f"bench_smoke: {line}", file=sys.stderr)
sys.exit(1 if failed else 0)
PY
# One sample of each process figure; it throws (and exits non-zero) when a run fails.
"$cli_bench" 1 >/dev/null
echo "bench_smoke: every benchmark ran"
