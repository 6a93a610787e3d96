#!/usr/bin/env bash
# Builds the libFuzzer targets with clang under the address and undefined
# sanitizers and runs each for a bounded number of inputs, starting from its
# seed corpus in tests/fuzz/corpus/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${FWL_FUZZ_RUNS:-20000}
targets=$(for f in tests/fuzz/fuzz_*.cpp; do basename "$f" .cpp; done)
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DFWL_FUZZ=ON -DFWL_SANITIZE=ON -DFWL_BUILD_GUI=OFF -DFWL_BUILD_BENCH=OFF \
  -DBUILD_TESTING=OFF > build-fuzz.configure.log 2>&1 || { cat build-fuzz.configure.log; exit 1; }
# shellcheck disable=SC2086
ninja -C build-fuzz $targets > build-fuzz.build.log 2>&1 || { tail -n 60 build-fuzz.build.log; exit 1; }
for bin in build-fuzz/tests/fuzz/fuzz_*; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin")
  seeds=tests/fuzz/corpus/$name
  work=$(mktemp -d)
  [ -d "$seeds" ] && cp -r "$seeds"/. "$work"/ 2>/dev/null || true
  echo "fuzzing $name for $runs runs"
  "$bin" -runs="$runs" -max_len=8192 -timeout=10 "$work" > "build-fuzz/$name.log" 2>&1 \
    || { tail -n 40 "build-fuzz/$name.log"; exit 1; }
  rm -rf "$work"
done
