#!/usr/bin/env bash
# Builds everything and runs all tests: the normal build, the Debian package
# built, unpacked and run, then the core and its tests again under the address
# and undefined sanitizers, then the fuzz targets for a bounded number of runs.
set -euo pipefail
cd "$(dirname "$0")/.."
export QT_QPA_PLATFORM=offscreen

bash scripts/build.sh build
(cd build && ctest --output-on-failure -j2 --timeout 300)
bash scripts/package.sh build

bash scripts/build.sh build-asan -DFWL_SANITIZE=ON -DFWL_BUILD_GUI=OFF -DFWL_BUILD_BENCH=OFF
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j2 --timeout 300)

if [ -x scripts/fuzz.sh ]; then bash scripts/fuzz.sh; fi
echo "all tests passed"
