#!/usr/bin/env bash
# Builds everything and runs all tests: the normal build, the Debian package
# built, unpacked and run, the Windows build under Wine, then the core and its
# tests again under the address and undefined sanitizers, the line tests under
# ThreadSanitizer, then the fuzz targets for a bounded number of runs.
set -euo pipefail
cd "$(dirname "$0")/.."
export QT_QPA_PLATFORM=offscreen

bash scripts/build.sh build
(cd build && ctest --output-on-failure -j2 --timeout 300)
bash scripts/package.sh build
# fwloader-cli.exe cross-built with MinGW-w64 and run under Wine: its unit
# tests, the ZIP, and runs against fwl-nodesim over UDP and a COM port.
bash scripts/test_windows.sh build
# Ten seeded flash runs with injected faults: each must program the image
# exactly or fail cleanly, never hang or crash. Two shards of five run side by
# side, since a lost erase answer costs the erase machine's 200 s time-out.
bash scripts/soak.sh 5 1 > build/soak-1.log 2>&1 & soak1=$!
bash scripts/soak.sh 5 6 > build/soak-6.log 2>&1 & soak6=$!
soak_ok=1
wait $soak1 || soak_ok=0
wait $soak6 || soak_ok=0
cat build/soak-1.log build/soak-6.log
[ $soak_ok -eq 1 ] || { echo "soak failed"; exit 1; }

bash scripts/build.sh build-asan -DFWL_SANITIZE=ON -DFWL_BUILD_GUI=OFF -DFWL_BUILD_BENCH=OFF
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j2 --timeout 300)

# The production-line tests once more under ThreadSanitizer (a line runs a
# loader per node on threads of its own): only the programs they need, at -O1.
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFWL_TSAN=ON -DFWL_BUILD_GUI=OFF \
  -DFWL_BUILD_BENCH=OFF > build-tsan.configure.log 2>&1 || { cat build-tsan.configure.log; exit 1; }
ninja -C build-tsan fwloader-cli fwl-nodesim fwl_line_tests
(cd build-tsan && ctest --output-on-failure -j2 --timeout 600)

if [ -x scripts/fuzz.sh ]; then bash scripts/fuzz.sh; fi
echo "all tests passed"
