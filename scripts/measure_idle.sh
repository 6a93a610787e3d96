#!/usr/bin/env bash
# Idle cost of the two front-ends, as a share of one core:
#   - fwloader-cli's tick driver: build/bench/bench_idle (10 s, headless);
#   - the window: build/app/gui/fwloader under QT_QPA_PLATFORM=offscreen,
#     left alone at its start (terms panel shown, no link, sequencer idle) for
#     SECONDS seconds after a 2 s settling time; its CPU time is read from
#     /proc (every thread's schedstat, in nanoseconds).
# Usage: scripts/measure_idle.sh [SECONDS]   (default 10; needs a build with
# FWL_BUILD_GUI and FWL_BUILD_BENCH on, in build/)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
build=${FWL_BUILD_DIR:-build}

if [ -x "$build/bench/bench_idle" ]; then
  echo "== headless (bench_idle)"
  "$build/bench/bench_idle" --benchmark_filter='BM_IdleTicks/' 2>/dev/null | grep BM_ || true
fi

gui=$build/app/gui/fwloader
[ -x "$gui" ] || { echo "no $gui: configure with -DFWL_BUILD_GUI=ON and build fwloader" >&2; exit 1; }
settings=$(mktemp -d)
trap 'rm -rf "$settings"' EXIT

cpu_ns() {  # on-CPU time of every thread of process $1
  local sum=0 t v
  for t in /proc/"$1"/task/*/schedstat; do
    read -r v _ < "$t" || continue
    sum=$((sum + v))
  done
  echo "$sum"
}

QT_QPA_PLATFORM=offscreen "$gui" --settings-dir "$settings" > /dev/null 2>&1 &
pid=$!
sleep 2
c0=$(cpu_ns "$pid"); w0=$(date +%s%N)
sleep "$seconds"
c1=$(cpu_ns "$pid"); w1=$(date +%s%N)
kill "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
echo "== window (offscreen, ${seconds} s)"
awk -v c=$((c1 - c0)) -v w=$((w1 - w0)) 'BEGIN { printf "cpu_percent=%.4f cpu_ms=%.1f wall_s=%.2f\n", 100 * c / w, c / 1e6, w / 1e9 }'
