#!/usr/bin/env bash
# Builds the libFuzzer targets with clang under the address and undefined
# sanitizers and runs each one, starting from its corpus in
# tests/fuzz/corpus/<target>/.
#
#   scripts/fuzz.sh                  bounded run for CI: FWL_FUZZ_RUNS inputs per
#                                    target (default 20000); the corpus is not changed
#   scripts/fuzz.sh SECONDS [TARGET...]
#                                    each target (default: all) for SECONDS seconds
#                                    (or FWL_FUZZ_SECONDS); afterwards the inputs that
#                                    reached new code are merged into the target's
#                                    corpus folder, keeping the corpus small
#
# A crash, leak or time-out stops the script with exit 1 and leaves the input in
# build-fuzz/<target>-crash-*; every run's log is build-fuzz/<target>.log. Each
# target ends with one summary line: runs, coverage (edges and features), corpus.
# FWL_FUZZ_BUILD_ONLY=1 builds the targets and runs none (scripts/test.sh
# builds them ahead beside other work).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-${FWL_FUZZ_SECONDS:-}}
[ $# -gt 0 ] && shift
runs=${FWL_FUZZ_RUNS:-20000}
if [ -n "$seconds" ] && ! [[ "$seconds" =~ ^[0-9]+$ && "$seconds" -gt 0 ]]; then
  echo "usage: scripts/fuzz.sh [SECONDS [TARGET...]]" >&2
  exit 2
fi
all=$(for f in tests/fuzz/fuzz_*.cpp; do basename "$f" .cpp; done)
targets=${*:-$all}
for t in $targets; do
  [ -f "tests/fuzz/$t.cpp" ] || { echo "unknown fuzz target $t (have: $(echo $all))" >&2; exit 2; }
done

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DFWL_FUZZ=ON -DFWL_SANITIZE=ON -DFWL_BUILD_GUI=OFF -DFWL_BUILD_BENCH=OFF \
  -DBUILD_TESTING=OFF > build-fuzz.configure.log 2>&1 || { cat build-fuzz.configure.log; exit 1; }
# shellcheck disable=SC2086
ninja -C build-fuzz $targets > build-fuzz.build.log 2>&1 || { tail -n 60 build-fuzz.build.log; exit 1; }
[ -z "${FWL_FUZZ_BUILD_ONLY:-}" ] || exit 0

for name in $targets; do
  bin=build-fuzz/tests/fuzz/$name
  corpus=tests/fuzz/corpus/$name
  mkdir -p "$corpus"
  work=$(mktemp -d)
  cp -r "$corpus"/. "$work"/ 2>/dev/null || true
  log=build-fuzz/$name.log
  if [ -n "$seconds" ]; then
    echo "fuzzing $name for $seconds s"
    limit=(-max_total_time="$seconds")
  else
    echo "fuzzing $name for $runs runs"
    limit=(-runs="$runs")
  fi
  "$bin" "${limit[@]}" -max_len=8192 -timeout=10 -print_final_stats=1 \
    -artifact_prefix="build-fuzz/$name-crash-" "$work" > "$log" 2>&1 \
    || { tail -n 40 "$log"; rm -rf "$work"; exit 1; }
  if [ -n "$seconds" ]; then
    # Keep the corpus's own inputs and add only those of this run that reach
    # code (edges, not hit counts) the corpus did not: that keeps it small
    # enough to live in the repository.
    "$bin" -merge=1 -use_counters=0 -max_len=8192 "$corpus" "$work" > "build-fuzz/$name.merge.log" 2>&1 \
      || { tail -n 20 "build-fuzz/$name.merge.log"; rm -rf "$work"; exit 1; }
  fi
  rm -rf "$work"
  total=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  cov=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$log" | tail -n 1)
  echo "$name: runs=${total:-?} ${cov:-cov: ?} corpus=$(find "$corpus" -type f | wc -l) files," \
    "$(cat "$corpus"/* 2>/dev/null | wc -c) bytes; no crash"
done
