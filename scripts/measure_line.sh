#!/usr/bin/env bash
# Measures a production-line run: fwloader-cli --line flashing N paced
# simulated nodes at once (one pseudo-terminal each, line rates as a real UART
# at 38400 baud, block mode), for N = 1, 2, 4, 8 by default, and prints
#   wall ratio   the run's wall time over that of one node alone (at most 1.15
#                means the nodes do not slow each other)
#   CPU ratio    the process's CPU time (user + system) per node over that of
#                one node alone (about 1 or less means CPU grows no more than
#                linearly with the nodes)
#
#   scripts/measure_line.sh [N...]     node counts (default 1 2 4 8; 1 is always run)
#   KIB=64 scripts/measure_line.sh     image size per node (default 32 KiB)
#   ROUNDS=3 scripts/measure_line.sh   rounds per count; the median is taken (default 1)
set -uo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh

COUNTS=("$@")
[ ${#COUNTS[@]} -eq 0 ] && COUNTS=(1 2 4 8)
for n in "${COUNTS[@]}"; do
  case $n in [1-8]) ;; *) echo "usage: scripts/measure_line.sh [N...] (N 1..8)" >&2; exit 2 ;; esac
done
[ "${COUNTS[0]}" = 1 ] || COUNTS=(1 "${COUNTS[@]}")
KIB=${KIB:-32}
ROUNDS=${ROUNDS:-1}

BUILD=${BUILD:-build}
CLI=$BUILD/app/cli/fwloader-cli
SIM=$BUILD/sim/fwl-nodesim
FIX=$BUILD/sim/fixtures/fwl-write-fixtures
fwl_require "$CLI" "$SIM" "$FIX" -- measure_line fwloader-cli fwl-nodesim fwl-write-fixtures || exit 2
command -v jq >/dev/null || { echo "measure_line: jq missing (scripts/setup.sh installs it)" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "measure_line: /usr/bin/time missing (scripts/setup.sh installs it)" >&2; exit 2; }
WORK=$(mktemp -d "${TMPDIR:-/tmp}/fwl-measure-line.XXXXXX")
PIDS=()
stop_nodes() {
  local p
  for p in "${PIDS[@]}"; do kill -TERM "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  PIDS=()
}
trap 'stop_nodes; [ -n "${KEEP:-}" ] || rm -rf "$WORK"' EXIT

"$FIX" --app "$WORK/app.bin" DXCU-B $((KIB * 1024)) 1 >/dev/null
echo '{"cpus": [{"index": 0, "name": "DXCU-B", "start_in": "loader", "block_size": 1024}]}' >"$WORK/node.json"

# run N: prints "WALL CPU" of one line run of N fresh nodes.
run() {
  local n=$1 dir=$WORK/run$1 i nodes=""
  rm -rf "$dir"; mkdir -p "$dir"
  for ((i = 1; i <= n; ++i)); do
    if ! fwl_sim_launch "$dir/sim$i.out" "$dir/sim$i.err" 100 0.05 -- "$SIM" --quiet --node-file "$WORK/node.json" --pace; then
      echo "measure_line: node $i did not start: $(cat "$dir/sim$i.err")" >&2; stop_nodes; return 1
    fi
    PIDS+=("$FWL_SIM_PID")
    FWL_SIM_PID=
    nodes+="${nodes:+,}{\"name\": \"n$i\", \"com\": $i, \"device\": \"$FWL_SIM_DEVICE\"}"
  done
  echo "{\"level\": 9, \"firmware\": \"$WORK/app.bin\", \"actions\": [\"flash\"], \"nodes\": [$nodes]}" >"$dir/line.json"
  /usr/bin/time -f '%e %U %S' -o "$dir/time" timeout 900 "$CLI" --settings-dir "$dir" --line "$dir/line.json" \
    --json "$dir/result.json" >"$dir/cli.out" 2>"$dir/cli.err"
  stop_nodes
  if [ "$(jq -r '.summary.ok' "$dir/result.json" 2>/dev/null)" != "$n" ]; then
    echo "measure_line: $n node(s): not every node finished O.K.:" >&2; tail -n 5 "$dir/cli.out" "$dir/cli.err" >&2; return 1
  fi
  awk '{ printf "%s %.3f\n", $1, $2 + $3 }' "$dir/time"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

echo "fwloader-cli --line against paced fwl-nodesim nodes, $KIB KiB per node, $ROUNDS round(s) ($(date -u +%FT%TZ))"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg 2>/dev/null)"
wall1= cpu1=
for n in "${COUNTS[@]}"; do
  walls=() cpus=()
  for ((r = 0; r < ROUNDS; ++r)); do
    out=$(run "$n") || exit 1
    set -- $out
    walls+=("$1"); cpus+=("$2")
  done
  wall=$(printf '%s\n' "${walls[@]}" | median)
  cpu=$(printf '%s\n' "${cpus[@]}" | median)
  if [ "$n" = 1 ] && [ -z "$wall1" ]; then wall1=$wall cpu1=$cpu; fi
  awk -v n="$n" -v w="$wall" -v c="$cpu" -v w1="$wall1" -v c1="$cpu1" 'BEGIN {
    printf "%d node(s): wall %7.2f s, CPU %6.2f s; wall ratio %.3f, CPU per node ratio %.3f\n",
           n, w, c, w / w1, (c / n) / c1 }'
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg 2>/dev/null)"
