#!/usr/bin/env bash
# Fault-injection soak: N seeded flash runs of fwloader-cli against fwl-nodesim.
#
#   scripts/soak.sh [N [FIRST_SEED]]      (default 10 runs from seed 1)
#   BUILD=build-asan scripts/soak.sh 20   another build folder
#
# Each run takes its link (odd seeds the pseudo-terminal, even seeds UDP on
# 127.0.0.1 with a free port), its image size and its faults from the seed:
# dropped, corrupted, delayed answers, garbage before answers at 1-5 %, or a
# target that falls silent (every program answer lost, or deaf at 38400). After
# the run the node's flash (written at its exit with --memory) is compared with
# a node that had the image laid in directly, and the run must be one of:
#   ok                 exit 0, the flash action "ok" in the result document
#                      (--json) and the memory equal
#   failed-as-expected exit 1, the flash action not "ok"
# Anything else is counted: false success (exit 0 without the flash action "ok"
# or with the memory different), inconsistent (exit 1 yet the flash "ok"), hang
# (the run bounded by timeout did not end), crash (exit >= 128, or the simulated
# node did not end cleanly). The script exits 1 when a false success,
# inconsistency, hang or crash occurred.
set -uo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh

RUNS=${1:-10}
FIRST=${2:-1}
BUILD=${BUILD:-build}
# The tool waits up to 200 s for an erase answer before it repeats the request
# (flash erase on a real target can take that long), so one lost erase answer
# must not count as a hang.
RUN_TIMEOUT=${RUN_TIMEOUT:-300}
CLI=$BUILD/app/cli/fwloader-cli
SIM=$BUILD/sim/fwl-nodesim
FIX=$BUILD/sim/fixtures/fwl-write-fixtures
fwl_require "$CLI" "$SIM" "$FIX" -- soak fwloader-cli fwl-nodesim fwl-write-fixtures || exit 2
command -v jq >/dev/null || { echo "soak: jq missing (scripts/setup.sh installs it)" >&2; exit 2; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/fwl-soak.XXXXXX")
cleanup() {
  fwl_sim_stop
  if [ -z "${KEEP:-}" ]; then rm -rf "$WORK"; else echo "soak: files kept in $WORK" >&2; fi
}
trap cleanup EXIT

# Starts the node in the background (fwl_sim_launch: FWL_SIM_PID, FWL_SIM_LINK_ARGS).
# $1 run dir, rest: options.
start_sim() {
  local dir=$1; shift
  fwl_sim_launch "$dir/sim.out" "$dir/sim.err" -- "$SIM" --quiet "$@"
}

ok=0; expected=0; false_ok=0; inconsistent=0; hangs=0; crashes=0
for ((seed = FIRST; seed < FIRST + RUNS; ++seed)); do
  dir=$WORK/run$seed
  mkdir -p "$dir/settings"
  RANDOM=$seed
  bytes=$((1024 + RANDOM % 5120))
  rate=$(printf '0.0%d' $((1 + RANDOM % 5)))
  if ((seed % 2)); then link=serial; else link=udp; fi
  case $((RANDOM % 7)) in
    0) faults=(--fault "drop:rate=$rate") ;;
    1) faults=(--fault "corrupt:rate=$rate") ;;
    2) faults=(--fault "delay:ms=$((50 + RANDOM % 400)),rate=$rate") ;;
    3) faults=(--fault "garbage:len=$((1 + RANDOM % 12)),rate=$rate") ;;
    4) faults=(--fault "drop:rate=$rate" --fault "corrupt:rate=$rate" --fault "garbage:len=3,rate=$rate"
               --fault "delay:ms=200,rate=$rate") ;;
    5) faults=(--fault "drop:req=0x21") ;;  # falls silent once programming starts
    6) if [ $link = serial ]; then faults=(--fault "deaf:baud=38400"); else faults=(--fault "drop:nth=$((20 + RANDOM % 40))"); fi ;;
  esac

  "$FIX" --app "$dir/app.bin" DXCU-B "$bytes" "$seed" >/dev/null || { echo "soak: cannot write the image" >&2; exit 2; }
  # CPU 0 runs an old application (so the tool switches it to its loader);
  # the reference node has the image laid into erased flash instead.
  # The gateway carries blocks of at most 512 bytes.
  if [ $link = serial ]; then block=1024; else block=512; fi
  cat >"$dir/node.json" <<EOF
{"cpus": [{"index": 0, "name": "DXCU-B", "switch_variant": 0, "block_size": $block,
           "app": {"revision": "P0100-01", "length": 2048, "fill_seed": $seed}}]}
EOF
  cat >"$dir/ref.json" <<EOF
{"cpus": [{"index": 0, "name": "DXCU-B", "switch_variant": 0, "start_in": "loader",
           "app": {"image": "app.bin"}}]}
EOF
  if ! start_sim "$dir" --node-file "$dir/ref.json" --no-serial --udp 0 --memory "$dir/ref.mem" || ! fwl_sim_stop; then
    echo "soak: reference node failed: $(cat "$dir/sim.err")" >&2; exit 2
  fi

  simargs=(--node-file "$dir/node.json" --seed "$seed" --memory "$dir/node.mem" --transcript "$dir/transcript.jsonl"
           "${faults[@]}")
  if [ $link = serial ]; then simargs+=(--pace); else simargs+=(--no-serial --udp 0); fi
  if ! start_sim "$dir" "${simargs[@]}"; then
    echo "run $seed: the simulated node did not start: $(cat "$dir/sim.err")"
    crashes=$((crashes + 1)); continue
  fi
  start=$(date +%s%N)
  timeout -k 5 "$RUN_TIMEOUT" "$CLI" --level 9 --settings-dir "$dir/settings" "${FWL_SIM_LINK_ARGS[@]}" \
    --open "$dir/app.bin" --flash --json "$dir/result.json" >"$dir/cli.out" 2>"$dir/cli.err"
  rc=$?
  secs=$(awk -v a="$start" -v b="$(date +%s%N)" 'BEGIN { printf "%.1f", (b - a) / 1e9 }')
  fwl_sim_stop; simrc=$?
  # The flash action's result in the document (none when the run wrote none).
  finished=no
  [ "$(jq -r '[.actions[] | select(.action == "flash") | .result][0] // "none"' "$dir/result.json" 2>/dev/null)" = ok ] &&
    finished=yes
  memory=differs; cmp -s "$dir/ref.mem" "$dir/node.mem" && memory=equal

  if [ $rc -eq 124 ] || [ $rc -eq 137 ]; then verdict=HANG; hangs=$((hangs + 1))
  elif [ $rc -ge 128 ] || [ $simrc -ne 0 ]; then verdict="CRASH(cli $rc, node $simrc)"; crashes=$((crashes + 1))
  elif [ $rc -eq 0 ] && [ $finished = yes ] && [ $memory = equal ]; then verdict=ok; ok=$((ok + 1))
  elif [ $rc -eq 0 ]; then verdict="FALSE-SUCCESS"; false_ok=$((false_ok + 1))
  elif [ $rc -eq 1 ] && [ $finished = no ]; then verdict=failed-as-expected; expected=$((expected + 1))
  else verdict="INCONSISTENT(exit $rc)"; inconsistent=$((inconsistent + 1)); fi
  printf 'run %4d %-6s %5d bytes %-48s exit %3d %6s s memory %-7s %s\n' \
    "$seed" "$link" "$bytes" "${faults[*]//--fault/}" "$rc" "$secs" "$memory" "$verdict"
  case $verdict in
    ok|failed-as-expected) [ -n "${KEEP:-}" ] || rm -rf "$dir" ;;
    *) KEEP=1; echo "      log: $dir/cli.out" ;;
  esac
done

echo "soak: runs $RUNS, ok $ok, failed-as-expected $expected, false successes $false_ok," \
  "inconsistent $inconsistent, hangs $hangs, crashes $crashes"
[ $false_ok -eq 0 ] && [ $inconsistent -eq 0 ] && [ $hangs -eq 0 ] && [ $crashes -eq 0 ]
