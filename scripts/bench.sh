#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the benchmarks in Release (build/bench-release), runs them and prints each
# figure beside its baseline and target; then the peak memory of `tarvonctl get`
# and of the dialog, each against a virtual converter.
#
#   scripts/bench.sh [REPETITIONS]     (default 5; every figure is the median)
#
# Environment: BUILD_DIR (default build/bench-release), JOBS (default 2).
set -euo pipefail
cd "$(dirname "$0")/.."

reps=${1:-5}
build=${BUILD_DIR:-build/bench-release}
jobs=${JOBS:-2}

bash scripts/deps.sh build bench

nice -n 10 cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DTARVO_BUILD_BENCH=ON >/dev/null
nice -n 10 cmake --build "$build" -j"$jobs" --target tarvo_bench tarvonctl tarvo_cli_bench
gui=0
if nice -n 10 cmake --build "$build" -j"$jobs" --target TarvoNCtrl tarvo_empty_dialog >/dev/null 2>&1; then
  gui=1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/tarvo-bench-XXXXXX")
sim_pid=""
cleanup() {
  if [[ -n "$sim_pid" ]]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "== machine: $(nproc) processors, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), kernel $(uname -r)"
echo "== load before: $(cut -d' ' -f1-3 /proc/loadavg)"

"$build/bench/tarvo_bench" --benchmark_repetitions="$reps" --benchmark_report_aggregates_only=true \
  --benchmark_out="$work/bench.json" --benchmark_out_format=json >/dev/null

# Peak resident set (KiB) of a command, the median of three runs.
peak_kib() {
  local runs=()
  for _ in 1 2 3; do
    /usr/bin/time -v -o "$work/time.txt" "$@" >/dev/null 2>"$work/stderr.txt" || {
      echo "failed: $*" >&2; cat "$work/stderr.txt" >&2; return 1; }
    runs+=("$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")")
  done
  printf '%s\n' "${runs[@]}" | sort -n | sed -n 2p
}

build_abs=$(cd "$build" && pwd)
"$build_abs/cli/tarvonctl" simulate --socket "$work/vc.sock" >"$work/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do [[ -S "$work/vc.sock" ]] && break; sleep 0.05; done
export TARVO_VIRTUAL_DEVICES="$work/vc.sock"
get_kib=$(peak_kib "$build_abs/cli/tarvonctl" get)

dialog_kib=""; demo_kib=""; empty_kib=""
if [[ $gui == 1 ]]; then
  delay=1000  # ms the dialog stays up before it is grabbed and closed
  export QT_QPA_PLATFORM=offscreen
  dialog_kib=$(peak_kib "$build_abs/app/TarvoNCtrl" --screenshot "$work/dialog.png" --screenshot-delay $delay)
  unset TARVO_VIRTUAL_DEVICES
  demo_kib=$(peak_kib "$build_abs/app/TarvoNCtrl" --demo --screenshot "$work/demo.png" --screenshot-delay $delay)
  empty_kib=$(peak_kib "$build_abs/bench/tarvo_empty_dialog" "$work/empty.png" $delay)
fi
echo "== load after: $(cut -d' ' -f1-3 /proc/loadavg)"

python3 - "$work/bench.json" "$get_kib" "$dialog_kib" "$demo_kib" "$empty_kib" <<'PY'
import json, sys

data = json.load(open(sys.argv[1]))
get_kib, dialog_kib, demo_kib, empty_kib = sys.argv[2:6]

def median(name):
    for b in data["benchmarks"]:
        if b.get("run_name", b.get("name", "")).startswith(name) and b.get("error_occurred"):
            raise SystemExit(f"{name} failed: {b.get('error_message', 'no message')}")
    for b in data["benchmarks"]:
        if b.get("run_name", "").startswith(name) and b.get("aggregate_name") == "median":
            return b
    for b in data["benchmarks"]:  # a single repetition has no aggregates
        if b.get("run_name", "").startswith(name):
            return b
    raise SystemExit(f"no result for {name}")

rows = []
def row(figure, value, unit, baseline="", target=None, ok=None):
    verdict = "" if ok is None else ("met" if ok else "MISSED")
    rows.append((figure, f"{value:.1f} {unit}" if isinstance(value, float) else f"{value} {unit}", baseline,
                 target or "", verdict))

t = median("BM_Transaction")
row("IICR through CDevice", t["device_us"], "us", f"raw {t['raw_us']:.1f} us, ratio {t['ratio']:.3f}",
    "ratio <= 1.25", t["ratio"] <= 1.25)
row("  overhead over raw", t["overhead_us"], "us",
    f"means: CDevice {t['device_mean_us']:.1f} us, raw {t['raw_mean_us']:.1f} us", "<= 20 us", t["overhead_us"] <= 20)
c = median("BM_CloseWithoutLed")
row("Close, no LED transactions", c["close_us"], "us", "(product without LED)", "<= 1000 us", c["close_us"] <= 1000)
c = median("BM_CloseBeyondLed")
row("Close minus its LED stop", c["beyond_led_us"], "us",
    f"close {c['close_us']:.1f} us, LED stop {c['led_stop_us']:.1f} us", "<= 1000 us", c["beyond_led_us"] <= 1000)
o = median("BM_OpenAndFirstRead")
row("Open + first Read", o["device_us"], "us", f"raw {o['raw_us']:.1f} us, ratio {o['ratio']:.2f}")
w = median("BM_WriteSettings")
row("WriteSettings", w["device_us"], "us", f"raw {w['raw_us']:.1f} us, ratio {w['ratio']:.2f}")
e = median("BM_Enumerate16")
row("Enumerate, 16 converters", e["manager_us"] / 1000, "ms",
    f"transport {e['transport_us'] / 1000:.2f} ms, ratio {e['ratio']:.2f}")
s = median("BM_DecodeComposeSweep")
row("Decode+compose sweep", s["real_time"], "ms",
    f"{int(s['combinations'])} combinations, {int(s['mismatches'])} mismatches, CPU {s['cpu_time']:.1f} ms",
    "<= 50 ms", s["real_time"] <= 50 and s["mismatches"] == 0)
mib = 1024
row("tarvonctl get, peak RSS", int(get_kib) / mib, "MiB", "", "<= 10 MiB", int(get_kib) <= 10 * mib)
if empty_kib:
    r = int(dialog_kib) / int(empty_kib)
    row("Dialog, one converter, peak RSS", int(dialog_kib) / mib, "MiB",
        f"empty QDialog {int(empty_kib) / mib:.1f} MiB, ratio {r:.2f}", "ratio <= 1.3", r <= 1.3)
    r = int(demo_kib) / int(empty_kib)
    row("Dialog --demo, peak RSS", int(demo_kib) / mib, "MiB", f"ratio {r:.2f}", "ratio <= 1.3", r <= 1.3)

widths = [max(len(str(r[i])) for r in rows + [("Figure", "Median", "Baseline", "Target", "")]) for i in range(5)]
for r in [("Figure", "Median", "Baseline", "Target", "")] + rows:
    print("  ".join(str(x).ljust(widths[i]) for i, x in enumerate(r)).rstrip())
PY

# tarvonctl as whole processes: load onto 16 converters with --all against one,
# get against the least client making the same requests (medians of 4 x REPETITIONS + 1 runs).
echo "== tarvonctl processes"
"$build/bench/tarvo_cli_bench" $((reps * 4 + 1))
