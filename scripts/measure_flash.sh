#!/usr/bin/env bash
# Flash throughput of fwloader-cli against fwl-nodesim, as ratios to what the
# line and the tick allow (one run each; the machines are shared and noisy).
#
#   scripts/measure_flash.sh            (BUILD=build by default)
#   scripts/measure_flash.sh quick      block mode at 38400 and UDP only
#
# Serial runs use the node's line pacing (--pace): every byte the tool writes
# reaches the node only after its line time, every answer leaves after its own,
# so both directions take the time a real UART takes.
#
# A run counts only when its flash action is "ok" in fwloader-cli's result
# document (--json). The time per block is taken between the first and the last
# full progress line of the log, each stamped as it arrives, so that the erase
# before and the CRC check after the blocks do not count: the ratio is the
# programming rate alone.
#
# Figures:
#   block mode   line-rate bound (programmed bytes x 10 / baud) over the time taken
#   buffer mode  stop-and-wait bound (per 4 data bytes one 12-byte request and one
#                12-byte answer: 240 bit times) over the time taken
#   UDP          2 ms ticks per 512-byte block, against the least the steps allow
set -uo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh

QUICK=
case ${1:-} in
  "") ;;
  quick) QUICK=1 ;;
  *) echo "usage: scripts/measure_flash.sh [quick]" >&2; exit 2 ;;
esac
# 64 KiB: at least two full progress lines (32 blocks each) to time between.
IMAGE_BYTES=65536

BUILD=${BUILD:-build}
CLI=$BUILD/app/cli/fwloader-cli
SIM=$BUILD/sim/fwl-nodesim
FIX=$BUILD/sim/fixtures/fwl-write-fixtures
fwl_require "$CLI" "$SIM" "$FIX" -- measure_flash fwloader-cli fwl-nodesim fwl-write-fixtures || exit 2
command -v jq >/dev/null || { echo "measure_flash: jq missing (scripts/setup.sh installs it)" >&2; exit 2; }
WORK=$(mktemp -d "${TMPDIR:-/tmp}/fwl-measure.XXXXXX")
trap 'fwl_sim_stop; [ -n "${KEEP:-}" ] || rm -rf "$WORK"' EXIT
mkdir -p "$WORK/settings"

# Least ticks per block on the gateway, step by step (one step per tick; a
# request made in a step leaves in the next tick's transmit pass and its answer,
# on loopback already there, is read in the receive pass of the tick after):
#   flash: block start line 1, mode choice 1, block set-up 1            3
#   block: buffer clear 3, block start 3, block sent 1, CRC set-up 1,
#          block CRC16 3, done 1                                         12
#   main cycle: back to the flash machine 1                              1
#   flash: drain 1, program 3, next block 1                              5
UDP_TICK_MIN=21

# run NAME IMAGE_BYTES BLOCK_SIZE LINK CLI_OPTIONS... ; prints seconds per block
# and the number of blocks timed.
run() {
  local name=$1 bytes=$2 block=$3 link=$4; shift 4
  local dir=$WORK/$name
  mkdir -p "$dir"
  "$FIX" --app "$dir/app.bin" DXCU-B "$bytes" 1 >/dev/null
  echo "{\"cpus\": [{\"index\": 0, \"name\": \"DXCU-B\", \"start_in\": \"loader\", \"block_size\": $block}]}" >"$dir/node.json"
  local simargs=(--quiet --node-file "$dir/node.json" --pace)
  [ "$link" = serial ] || simargs=(--quiet --node-file "$dir/node.json" --no-serial --udp 0)
  if ! fwl_sim_launch "$dir/sim.out" "$dir/sim.err" 100 0.05 -- "$SIM" "${simargs[@]}"; then
    echo "measure_flash: $name: the simulated node did not start: $(cat "$dir/sim.err")" >&2; return 1
  fi
  timeout 600 "$CLI" --level 9 --settings-dir "$WORK/settings" "${FWL_SIM_LINK_ARGS[@]}" "$@" --open "$dir/app.bin" --flash \
    --json "$dir/result.json" 2>"$dir/cli.err" |
    while IFS= read -r line; do printf '%s %s\n' "$(date +%s.%N)" "$line"; done >"$dir/cli.out"
  fwl_sim_stop
  if [ "$(jq -r '[.actions[] | select(.action == "flash") | .result][0] // "none"' "$dir/result.json" 2>/dev/null)" != ok ]; then
    echo "measure_flash: $name did not finish O.K.:" >&2; tail -5 "$dir/cli.out" >&2; return 1
  fi
  # Seconds per block between the first and the last full progress line (32 dots).
  grep -E '^[0-9.]+ Block +[0-9]+: \.{32}$' "$dir/cli.out" |
    awk 'NR == 1 { t0 = $1; b0 = $3 } { t1 = $1; b1 = $3 }
         END { if (NR < 2) exit 1; printf "%.6f %d\n", (t1 - t0) / (b1 - b0), b1 - b0 }'
}

report_block() {  # baud
  local r; r=$(run "block$1" "$IMAGE_BYTES" 1024 serial --baud "$1" --block-mode on) || return 1
  set -- "$1" $r
  awk -v baud="$1" -v spb="$2" -v n="$3" 'BEGIN {
    bound = 1024 * 10 / baud
    printf "block mode %5d baud: %6.1f ms per 1024-byte block (%d blocks timed), line-rate bound %6.1f ms, ratio %.3f\n",
           baud, spb * 1000, n, bound * 1000, bound / spb }'
}

echo "fwloader-cli flash throughput against fwl-nodesim ($(date -u +%FT%TZ))"
report_block 38400
[ -n "$QUICK" ] || report_block 19200
# Buffer mode (about 200 s: 16384 four-byte writes).
if [ -z "$QUICK" ] && r=$(run buffer 65536 1024 serial --baud 38400 --block-mode off); then
  set -- $r
  awk -v spb="$1" -v n="$2" 'BEGIN {
    bound = (1024 / 4) * 24 * 10 / 38400
    printf "buffer mode 38400 baud: %6.1f ms per 1024-byte block (%d blocks timed), stop-and-wait bound %6.1f ms, ratio %.3f\n",
           spb * 1000, n, bound * 1000, bound / spb }'
fi
if r=$(run udp "$IMAGE_BYTES" 512 udp); then
  set -- $r
  awk -v spb="$1" -v n="$2" -v min="$UDP_TICK_MIN" 'BEGIN {
    ticks = spb / 0.002
    printf "UDP loopback:           %6.2f ticks per 512-byte block (%d blocks timed), least the steps allow %d, ratio %.3f\n",
           ticks, n, min, ticks / min }'
fi
