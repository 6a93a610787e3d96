#!/usr/bin/env bash
# Stateful random test, run long: N seeded sequences of operator actions with
# faults against the simulated node in virtual time (tests/stateful/). After
# every action the harness checks that no success, skip or green cell is false,
# that nothing hangs, that the link shown matches the port and that a fault-free
# action on a healthy session succeeds; a failing sequence is shrunk and printed.
#
#   scripts/stateful.sh N [SEED]            N sequences from SEED (default 1)
#   scripts/stateful.sh 1 SEED              replays one sequence and prints its report
#   BUILD=build-asan scripts/stateful.sh 200   another build folder (e.g. the sanitizer build)
#   ACTIONS=30 scripts/stateful.sh 500      actions per sequence (default 16)
#   REPORTS=10 scripts/stateful.sh 2000     shrink and print the first failure of up to 10 kinds (default 3)
#
# Prints the totals and one line per kind of failure with its first seed.
# Exit: 0 no check failed, 1 a check failed, 3 the test program crashed or
# hung, 2 usage error or nothing to run.
set -uo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh

N=${1:-}
SEED=${2:-1}
if ! [[ "$N" =~ ^[0-9]+$ && "$SEED" =~ ^[0-9]+$ && "$N" -gt 0 ]]; then
  echo "usage: scripts/stateful.sh N [SEED]" >&2
  exit 2
fi
BUILD=${BUILD:-build}
BIN=$BUILD/tests/fwl_stateful_tests
if [ -f "$BUILD/build.ninja" ]; then
  fwl_build "$BUILD" fwl_stateful_tests >/dev/null || { echo "stateful: build of fwl_stateful_tests failed" >&2; exit 2; }
fi
[ -x "$BIN" ] || { echo "stateful: $BIN missing (run scripts/build.sh $BUILD first)" >&2; exit 2; }

LOG=$(mktemp "${TMPDIR:-/tmp}/fwl-stateful.XXXXXX")
trap 'rm -f "$LOG"' EXIT
# A sequence takes well under a second of real time; the bound only keeps a
# program that stopped ticking from running for ever.
LIMIT=$((120 + N * 5))
FWL_STATEFUL_SEQUENCES=$N FWL_STATEFUL_SEED=$SEED FWL_STATEFUL_ACTIONS=${ACTIONS:-16} \
  FWL_STATEFUL_REPORTS=${REPORTS:-3} FWL_STATEFUL_PROGRESS=1 \
  timeout --kill-after=10 "$LIMIT" "$BIN" --gtest_filter='Stateful.RandomSequencesKeepEveryPromise' \
  >"$LOG" 2>&1
rc=$?

# The reports of failing sequences, then the totals, without the test runner's frame.
grep -a -v '^\[\|^Running main\|^Note: Google\|running seed\|: Failure$\|^Failed$\|^ *[0-9]* FAILED TEST' "$LOG"

if [ $rc -eq 124 ] || [ $rc -eq 137 ]; then
  echo "stateful: the test program did not end within $LIMIT s ($(grep -o 'running seed [0-9]*' "$LOG" | tail -1))" >&2
  exit 3
fi
if [ $rc -ne 0 ] && ! grep -q '^stateful: [0-9]* sequences' "$LOG"; then
  echo "stateful: the test program ended with status $rc during $(grep -o 'running seed [0-9]*' "$LOG" | tail -1):" >&2
  grep -v 'running seed' "$LOG" | tail -30 >&2
  exit 3
fi
[ $rc -eq 0 ] && exit 0
exit 1
