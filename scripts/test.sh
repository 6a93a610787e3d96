#!/usr/bin/env bash
# Builds everything and runs all tests: the normal build, the Debian package
# built, unpacked and run, the Windows build under Wine, then the core and its
# tests again under the address and undefined sanitizers, the line tests under
# ThreadSanitizer, then the fuzz targets for a bounded number of runs.
set -euo pipefail
cd "$(dirname "$0")/.."
export QT_QPA_PLATFORM=offscreen

# ---- time: the builds at idle priority, the waiting side by side ---------------
# Nearly all of the tests' time is waiting (paced simulated lines, time-outs,
# window timers), so while they run, the Windows, sanitizer and fuzz builds
# compile beside them at idle priority (SCHED_IDLE: any test process that
# wants the CPU gets it at once), one after the other, each into its own
# folder with its log in <folder>.build.log. Each phase's time is printed
# ("test.sh: ... (N s)"); build/test-times.log keeps them.
started=$(date +%s)
phase() { echo "test.sh: $1 ($(($(date +%s) - started)) s)" | tee -a build/test-times.log; }
idle() { if chrt --idle 0 true 2> /dev/null; then chrt --idle 0 "$@"; else nice -n 19 "$@"; fi; }
side_builds() {
  FWL_WIN_BUILD_ONLY=1 idle bash scripts/test_windows.sh build > build-win32.build.log 2>&1 || return 1
  echo win32 > build/side-builds.done
  idle bash scripts/build.sh build-asan -DFWL_SANITIZE=ON -DFWL_BUILD_GUI=OFF -DFWL_BUILD_BENCH=OFF \
    > build-asan.build.log 2>&1 || return 1
  echo asan >> build/side-builds.done
  # The production-line tests once more under ThreadSanitizer (a line runs a
  # loader per node on threads of its own): only the programs they need, at -O1.
  idle cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFWL_TSAN=ON -DFWL_BUILD_GUI=OFF \
    -DFWL_BUILD_BENCH=OFF > build-tsan.build.log 2>&1 || return 1
  idle ninja -C build-tsan fwloader-cli fwl-nodesim fwl_line_tests >> build-tsan.build.log 2>&1 || return 1
  echo tsan >> build/side-builds.done
  if [ -x scripts/fuzz.sh ]; then
    FWL_FUZZ_BUILD_ONLY=1 idle bash scripts/fuzz.sh > build-fuzz.side.build.log 2>&1 || return 1
  fi
  echo fuzz >> build/side-builds.done
}
# wait_for NAME LOG: until the side build NAME is done; its log when it failed.
wait_for() {
  while ! grep -qx "$1" build/side-builds.done 2> /dev/null; do
    if ! kill -0 "$side_pid" 2> /dev/null; then
      wait "$side_pid" || true
      grep -qx "$1" build/side-builds.done 2> /dev/null && break
      tail -n 60 "$2"; echo "test.sh: the $1 build failed (log: $2)"; exit 1
    fi
    sleep 1
  done
  phase "$1 build ready"
}
# On a failure nothing started here outlives the script.
cleanup_side() {
  [ -z "${side_pid:-}" ] || kill -- "-$side_pid" 2> /dev/null || true
  kill ${soak1:-} ${soak6:-} 2> /dev/null || true
}
trap cleanup_side EXIT
# ---------------------------------------------------------------------------------

bash scripts/build.sh build
: > build/test-times.log
phase "build done"
rm -f build/side-builds.done
set -m  # the side builds in a process group of their own
side_builds & side_pid=$!
set +m
(cd build && ctest --output-on-failure -j16 --timeout 300)
phase "CTest done"
bash scripts/package.sh build
phase "package done"
# Ten seeded flash runs with injected faults: each must program the image
# exactly or fail cleanly, never hang or crash. Two shards of five run side by
# side, since a lost erase answer costs the erase machine's 200 s time-out;
# they wait on the line almost all the time, so they run beside the phases
# that follow and are collected at the end.
bash scripts/soak.sh 5 1 > build/soak-1.log 2>&1 & soak1=$!
bash scripts/soak.sh 5 6 > build/soak-6.log 2>&1 & soak6=$!
# fwloader-cli.exe cross-built with MinGW-w64 and run under Wine: its unit
# tests, the ZIP, and runs against fwl-nodesim over UDP and a COM port.
wait_for win32 build-win32.build.log
bash scripts/test_windows.sh build
phase "Windows tests done"

wait_for asan build-asan.build.log
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j16 --timeout 300)
phase "sanitizer CTest done"

wait_for tsan build-tsan.build.log
(cd build-tsan && ctest --output-on-failure -j4 --timeout 600)
phase "ThreadSanitizer CTest done"

wait_for fuzz build-fuzz.side.build.log
if [ -x scripts/fuzz.sh ]; then bash scripts/fuzz.sh; fi
phase "fuzz done"

soak_ok=1
wait $soak1 || soak_ok=0
wait $soak6 || soak_ok=0
cat build/soak-1.log build/soak-6.log
[ $soak_ok -eq 1 ] || { echo "soak failed"; exit 1; }
phase "soak done"
echo "all tests passed"
