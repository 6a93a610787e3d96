#!/usr/bin/env bash
# Flash throughput of fwloader-cli against fwl-nodesim, as ratios to what the
# line, the node and the tick allow, with and without answer-driven stepping
# (--fast) side by side in one run (one run each; the machines are shared and
# noisy, so read the figures of one run against each other).
#
#   scripts/measure_flash.sh            (BUILD=build by default)
#   scripts/measure_flash.sh quick      block mode at 38400 and UDP only
#   LATENCY=16 scripts/measure_flash.sh the modelled adapter latency of the
#                                       latency rows (default 16 ms)
#
# Serial runs use the node's line pacing (--pace): every byte the tool writes
# reaches the node only after its line time, every answer leaves after its own,
# so both directions take the time a real UART takes. The latency rows add the
# node's answer turn-around (fwl-nodesim --latency MS): a USB adapter's latency
# timer and the target's reaction, before each answer leaves.
#
# A run counts only when its flash action is "ok" in fwloader-cli's result
# document (--json). The time per block is taken between the first and the last
# full progress line of the log, each stamped as it arrives, so that the erase
# before and the CRC check after the blocks do not count: the ratio is the
# programming rate alone.
#
# Figures:
#   block mode   payload line-rate bound (programmed bytes x 10 / baud) over the
#                time taken (the block protocol's own requests cap it near 0.914);
#                with a modelled latency also against that bound plus the latency
#                of the four answered requests of a block
#   buffer mode  stop-and-wait bound (per 4 data bytes one 12-byte request and one
#                12-byte answer: 240 bit times, plus the node's latency) over the
#                time taken
#   UDP          ms per 512-byte block; without --fast also in 2 ms ticks against
#                the least the one-step-per-tick rhythm allows; with a modelled
#                node latency against its four answered requests per block
set -uo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh

QUICK=
case ${1:-} in
  "") ;;
  quick) QUICK=1 ;;
  *) echo "usage: scripts/measure_flash.sh [quick]" >&2; exit 2 ;;
esac
LATENCY=${LATENCY:-16}
# 64 KiB: at least two full progress lines (32 blocks each) to time between.
IMAGE_BYTES=65536
# Buffer mode writes 4 bytes per request (16384 of them for 64 KiB in
# 1024-byte blocks, about 200 s one step per tick). With a modelled latency
# 256-byte blocks keep two full progress lines at 16 KiB (4096 requests).
LATENCY_BUFFER_BLOCK=256
LATENCY_BUFFER_BYTES=16384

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
# Answered requests per block in block mode: buffer clear, block start, block
# CRC16, program.
UDP_EXCHANGES=4

# run NAME IMAGE_BYTES BLOCK_SIZE LINK LATENCY_MS MODE CLI_OPTIONS... ; prints
# seconds per block and the number of blocks timed. MODE: tick or fast.
run() {
  local name=$1 bytes=$2 block=$3 link=$4 latency=$5 mode=$6; shift 6
  local dir=$WORK/$name-$mode
  mkdir -p "$dir"
  "$FIX" --app "$dir/app.bin" DXCU-B "$bytes" 1 >/dev/null
  echo "{\"cpus\": [{\"index\": 0, \"name\": \"DXCU-B\", \"start_in\": \"loader\", \"block_size\": $block}]}" >"$dir/node.json"
  local simargs=(--quiet --node-file "$dir/node.json" --latency "$latency" --pace)
  [ "$link" = serial ] || simargs=(--quiet --node-file "$dir/node.json" --latency "$latency" --no-serial --udp 0)
  local fast=()
  [ "$mode" = fast ] && fast=(--fast)
  if ! fwl_sim_launch "$dir/sim.out" "$dir/sim.err" 100 0.05 -- "$SIM" "${simargs[@]}"; then
    echo "measure_flash: $name: the simulated node did not start: $(cat "$dir/sim.err")" >&2; return 1
  fi
  timeout 900 "$CLI" --level 9 --settings-dir "$WORK/settings" "${FWL_SIM_LINK_ARGS[@]}" "${fast[@]}" "$@" \
    --open "$dir/app.bin" --flash --json "$dir/result.json" 2>"$dir/cli.err" |
    while IFS= read -r line; do printf '%s %s\n' "$(date +%s.%N)" "$line"; done >"$dir/cli.out"
  fwl_sim_stop
  if [ "$(jq -r '[.actions[] | select(.action == "flash") | .result][0] // "none"' "$dir/result.json" 2>/dev/null)" != ok ]; then
    echo "measure_flash: $name ($mode) did not finish O.K.:" >&2; tail -5 "$dir/cli.out" >&2; return 1
  fi
  # Seconds per block between the first and the last full progress line (32 dots).
  grep -E '^[0-9.]+ Block +[0-9]+: \.{32}$' "$dir/cli.out" |
    awk 'NR == 1 { t0 = $1; b0 = $3 } { t1 = $1; b1 = $3 }
         END { if (NR < 2) exit 1; printf "%.6f %d\n", (t1 - t0) / (b1 - b0), b1 - b0 }'
}

# mode_label MODE: the column the figures of a mode are printed under.
mode_label() { [ "$1" = fast ] && echo "--fast" || echo "ticks "; }

report_block() {  # baud latency
  local baud=$1 lat=$2 mode r
  for mode in tick fast; do
    r=$(run "block$baud-lat$lat" "$IMAGE_BYTES" 1024 serial "$lat" "$mode" --baud "$baud" --block-mode on) || continue
    set -- $r
    awk -v baud="$baud" -v spb="$1" -v n="$2" -v lat="$lat" -v ex="$UDP_EXCHANGES" -v m="$(mode_label "$mode")" 'BEGIN {
      bound = 1024 * 10 / baud
      line = sprintf("block  %5d baud, latency %2d ms, %s: %7.1f ms per 1024-byte block (%d timed), line-rate bound %6.1f ms, ratio %.3f",
                     baud, lat, m, spb * 1000, n, bound * 1000, bound / spb)
      if (lat > 0) line = line sprintf("; + %d x %d ms latency %6.1f ms, ratio %.3f", ex, lat, (bound + ex * lat / 1000) * 1000,
                                       (bound + ex * lat / 1000) / spb)
      print line }'
  done
}

report_buffer() {  # latency
  local lat=$1 mode r bytes=65536 block=1024
  if [ "$lat" -gt 0 ]; then bytes=$LATENCY_BUFFER_BYTES block=$LATENCY_BUFFER_BLOCK; fi
  for mode in tick fast; do
    r=$(run "buffer-lat$lat" "$bytes" "$block" serial "$lat" "$mode" --baud 38400 --block-mode off) || continue
    set -- $r
    awk -v spb="$1" -v n="$2" -v lat="$lat" -v blk="$block" -v m="$(mode_label "$mode")" 'BEGIN {
      bound = (blk / 4) * (24 * 10 / 38400 + lat / 1000)
      printf "buffer 38400 baud, latency %2d ms, %s: %7.1f ms per %d-byte block (%d timed), stop-and-wait bound %6.1f ms, ratio %.3f\n",
             lat, m, spb * 1000, blk, n, bound * 1000, bound / spb }'
  done
}

report_udp() {  # latency
  local lat=$1 mode r
  for mode in tick fast; do
    r=$(run "udp-lat$lat" "$IMAGE_BYTES" 512 udp "$lat" "$mode") || continue
    set -- $r
    awk -v spb="$1" -v n="$2" -v lat="$lat" -v min="$UDP_TICK_MIN" -v ex="$UDP_EXCHANGES" -v m="$(mode_label "$mode")" 'BEGIN {
      ms = spb * 1000
      line = sprintf("UDP loopback,     latency %2d ms, %s: %7.2f ms per 512-byte block (%d timed)", lat, m, ms, n)
      if (m == "ticks ") line = line sprintf(", %.2f ticks, least the ticks allow %d, ratio %.3f", ms / 2, min, ms / 2 / min)
      if (lat > 0) line = line sprintf(", %d x node latency %d ms, ratio %.3f", ex, ex * lat, ms / (ex * lat))
      print line }'
  done
}

echo "fwloader-cli flash throughput against fwl-nodesim ($(date -u +%FT%TZ)), ticks = one step per 2 ms tick"
report_block 38400 0
[ -n "$QUICK" ] || report_block 19200 0
[ -n "$QUICK" ] || report_buffer 0
report_udp 0
report_udp 1
[ -n "$QUICK" ] || report_block 38400 "$LATENCY"
[ -n "$QUICK" ] || report_buffer "$LATENCY"
