#!/usr/bin/env bash
# Behaviour freeze: end-to-end runs of fwloader-cli (and of fwl_golden_driver,
# for what only the window offers) against fwl-nodesim over a pseudo-terminal
# and over UDP on 127.0.0.1, with the logs, the result documents, the exit codes
# and the node transcripts compared byte for byte with tests/golden/expected/.
#
#   scripts/golden.sh check [SCENARIO...]    run, mask, compare (exit 1 on a difference)
#   scripts/golden.sh record [SCENARIO...]   run, mask, store as the expected files
#   scripts/golden.sh list                   the scenario names
#   scripts/golden.sh fast [SCENARIO...]     check the fwloader-cli scenarios run with --fast
#                                            (answer-driven stepping) against the same expected
#                                            files: the option changes timing only, never a
#                                            request, an answer, a log line or a result
#   BUILD=build-asan scripts/golden.sh check another build folder
#   KEEP=1 scripts/golden.sh check           keep the work folder
#   RERUNS=0 scripts/golden.sh check         no second pass for scenarios that differ (default 2)
#   GOLDEN_TMPDIR=DIR scripts/golden.sh check  work folder in DIR (default /dev/shm, else $TMPDIR or /tmp)
#
# Every scenario starts its own node (unpaced) and all run side by side. Per
# run of the program, expected/<scenario>/ holds NAME.stdout (the log window
# line for line), NAME.stderr, NAME.exit, NAME.json (--json), NAME.log
# (--save-log) where asked for, and transcript.jsonl (every request, answer and
# event at the node) and node.exit. Only what differs from run to run is masked:
# the date and time lines, "FW FLASH: N seconds", the host name and the host's
# other network interfaces (the 127.0.0.1 line stays, its number masked), the
# transcript's times, the result document's seconds, the pseudo-terminal's path
# and the gateway's UDP port.
set -uo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh

MODE=${1:-}
shift || true
BUILD=${BUILD:-build}
ROOT=$(pwd)
EXPECTED=$ROOT/tests/golden/expected
CLI=$BUILD/app/cli/fwloader-cli
SIM=$BUILD/sim/fwl-nodesim
FIX=$BUILD/sim/fixtures/fwl-write-fixtures
DRIVER=$BUILD/tests/golden/fwl_golden_driver
case $BUILD in /*) ;; *) CLI=$ROOT/$CLI SIM=$ROOT/$SIM FIX=$ROOT/$FIX DRIVER=$ROOT/$DRIVER ;; esac
RUN_TIMEOUT=${RUN_TIMEOUT:-150}

# ---- node files --------------------------------------------------------------

# Three CPUs in their loaders at node 253 (addresses 0, 254, 255): an older
# application, none, and one whose CRC-32 fails. BLOCK: the loaders' block size.
node_trio() {
  cat <<EOF
{"node": 253, "cpus": [
  {"index": 0, "name": "DXCU-A", "start_in": "loader", "block_size": $1,
   "app": {"revision": "P0300-01", "length": 6000, "fill_seed": 5}},
  {"index": 1, "name": "DXCU-B", "start_in": "loader", "block_size": $1},
  {"index": 2, "name": "DXCU-C", "start_in": "loader", "block_size": $1, "app": {"image": "../demo/dxcu-c.bin"}}]}
EOF
}

# The same with CPU 0 running its application (switched to its loader by the connect).
node_trio_running() {
  node_trio "$1" | sed 's/"index": 0, "name": "DXCU-A", "start_in": "loader"/"index": 0, "name": "DXCU-A", "switch_variant": 0/'
}

# One CPU (name $1, block size $2) in its loader with an older application at
# node 255: the scan's later positions lie past address 255 and are not asked.
node_solo() {
  cat <<EOF
{"node": 255, "cpus": [
  {"index": 0, "name": "$1", "start_in": "loader", "block_size": $2,
   "app": {"revision": "P0300-01", "length": 3000, "fill_seed": 9}}]}
EOF
}

# ---- steps of a scenario (run inside its folder) -------------------------------

# sim NODEFILE-TEXT [SIM OPTIONS...]: starts the node on a pseudo-terminal, or
# with --udp on the gateway only.
sim() {
  printf '%s\n' "$1" >node.json
  shift
  local link=(--node-file node.json)
  case " $* " in *" --udp "*) link+=(--no-serial) ;; esac
  if ! fwl_sim_launch sim.out sim.err -- "$SIM" --quiet "${link[@]}" --transcript transcript.raw "$@"; then
    echo "the simulated node did not start: $(cat sim.err)" >&2
    return 1
  fi
  [ -n "$FWL_SIM_DEVICE" ] && echo "s|$FWL_SIM_DEVICE\b|<pty>|g" >>masks.sed
  [ -n "$FWL_SIM_PORT" ] &&
    { echo "s|127\.0\.0\.1:$FWL_SIM_PORT\b|127.0.0.1:<port>|g"; echo "s|\"gateway_port\": $FWL_SIM_PORT,|\"gateway_port\": <port>,|"; } >>masks.sed
  return 0
}

sim_stop() {
  fwl_sim_stop
  echo $? >node.exit
}

# cli NAME OPTIONS...: one run of fwloader-cli with the node's link and a result
# document. An answer may take 500 ms to begin (Time2, 200 ms by default), so
# that a busy machine does not turn a slow answer into a repeated request, while
# a repeated block start still comes well before the target's block time-out
# (Time4, 2 s); the operator driver sets the same.
cli() {
  local name=$1; shift
  timeout -k 5 "$RUN_TIMEOUT" "$CLI" --settings-dir . "${FWL_SIM_LINK_ARGS[@]}" --time2 500 "${CLI_EXTRA[@]}" "$@" \
    --json "$name.json" \
    >"$name.stdout" 2>"$name.stderr"
  echo $? >"$name.exit"
}

# driver NAME SESSION NODE: one session of the operator driver on the node's pseudo-terminal.
driver() {
  timeout -k 5 "$RUN_TIMEOUT" "$DRIVER" "$2" "$FWL_SIM_DEVICE" "$3" . >"$1.stdout" 2>"$1.stderr"
  echo $? >"$1.exit"
}

# ---- scenarios -----------------------------------------------------------------

SCENARIOS=()
scenario() { SCENARIOS+=("$1"); }

scenario serial_connect_demo      # the demo node: a running application, a CPU missing, a corrupt one
sc_serial_connect_demo() {
  sim "$(sed 's|"image": "|"image": "../demo/|' ../demo/node.json)" || return
  cli run1 --save-log run1.log
  sim_stop
}

scenario serial_flash_then_skip   # a fresh node flashed, then the same again: every CPU skipped, reset
sc_serial_flash_then_skip() {
  sim "$(node_trio 1024)" || return
  cli run1 --node 253 --open ../demo/demo.fct --flash --save-log run1.log
  cli run2 --node 253 --open ../demo/demo.fct --flash --reset
  sim_stop
}

scenario serial_erase_reset
sc_serial_erase_reset() {
  sim "$(node_solo DXCU-B 1024)" || return
  cli run1 --node 255 --erase --reset
  sim_stop
}

scenario serial_buffer_mode_19200  # service level, an image file, the settings panel's options
sc_serial_buffer_mode_19200() {
  "$FIX" --app app.bin DXCU-B 1200 3 >/dev/null
  sim "$(node_solo DXCU-B 1024)" || return
  cli run1 --level 9 --node 255 --baud 19200 --block-mode off --retries 3 --open app.bin --flash
  sim_stop
}

# Seeded faults on one CPU: FAULT SEED over LINK (serial or udp).
fault_run() {
  local link=$1 seed=$2; shift 2
  local faults=() f
  for f in "$@"; do faults+=(--fault "$f"); done
  if [ "$link" = udp ]; then
    sim "$(node_solo DXCU-B 512)" --udp 0 --seed "$seed" "${faults[@]}" || return
  else
    sim "$(node_solo DXCU-B 1024)" --seed "$seed" "${faults[@]}" || return
  fi
  cli run1 --node 255 ${RETRIES:+--retries "$RETRIES"} --open ../demo/demo.fct --flash
  sim_stop
}

scenario serial_fault_drop;     sc_serial_fault_drop()     { fault_run serial 3 drop:rate=0.05; }
scenario serial_fault_corrupt;  sc_serial_fault_corrupt()  { fault_run serial 4 corrupt:rate=0.05; }
scenario serial_fault_delay;    sc_serial_fault_delay()    { fault_run serial 5 delay:ms=40,rate=0.3; }
# (Garbage before the rate change's answer leaves the tool at the old rate for a
# long stretch of retries: program answers only.)
scenario serial_fault_garbage;  sc_serial_fault_garbage()  { fault_run serial 6 garbage:req=0x21,len=5,rate=0.1; }
scenario serial_fault_refuse;   sc_serial_fault_refuse()   { fault_run serial 7 refuse:req=0x21,count=1; }
# (A silent target costs a time-out per request and repetition: one repetition.)
scenario serial_fault_silent;   sc_serial_fault_silent()   { RETRIES=1 fault_run serial 8 drop:req=0x21; }

scenario udp_flash_then_skip      # a running application switched over the gateway; flashed, then skipped, reset
sc_udp_flash_then_skip() {
  sim "$(node_trio_running 512)" --udp 0 || return
  cli run1 --node 253 --open ../demo/demo.fct --flash --save-log run1.log
  cli run2 --node 253 --open ../demo/demo.fct --flash --reset
  sim_stop
}

scenario udp_connect_block_too_large  # the gateway carries 512-byte blocks; the CPU asks for 1024
sc_udp_connect_block_too_large() {
  sim "$(node_solo DXCU-B 1024)" --udp 0 || return
  cli run1 --node 255
  sim_stop
}

scenario udp_erase
sc_udp_erase() {
  sim "$(node_solo DXCU-B 512)" --udp 0 || return
  cli run1 --node 255 --erase
  sim_stop
}

scenario udp_boot_update_refused  # a bootloader update needs the COM port: nothing is sent
sc_udp_boot_update_refused() {
  "$FIX" fixtures >/dev/null
  sim "$(node_solo DXCU-B 512)" --udp 0 || return
  cli run1 --node 255 --open fixtures/boot_update.fct --flash
  sim_stop
}

scenario udp_fault_drop;     sc_udp_fault_drop()     { fault_run udp 3 drop:rate=0.05; }
# (A lost erase answer costs the erase request's 200 s time-out: program answers only.)
scenario udp_fault_corrupt;  sc_udp_fault_corrupt()  { fault_run udp 4 corrupt:req=0x21,rate=0.1; }
scenario udp_fault_delay;    sc_udp_fault_delay()    { fault_run udp 5 delay:ms=40,rate=0.3; }
scenario udp_fault_garbage;  sc_udp_fault_garbage()  { fault_run udp 6 garbage:len=5,rate=0.05; }
scenario udp_fault_refuse;   sc_udp_fault_refuse()   { fault_run udp 7 refuse:req=0x21,count=1; }
scenario udp_fault_silent;   sc_udp_fault_silent()   { RETRIES=1 fault_run udp 8 drop:req=0x21; }

scenario window_boot_update       # connect, open a bootloader update, flash all, reset, exit
sc_window_boot_update() {
  sim "$(node_solo DXCU-A 1024)" || return
  driver run1 boot-update 255
  sim_stop
}

scenario window_connect_abort     # Escape during the scan's second probe, then erase all, exit
sc_window_connect_abort() {
  sim "$(node_trio 1024)" || return
  driver run1 connect-abort 253
  sim_stop
}

# ---- masking and comparing -------------------------------------------------------

# mask_into SCENARIO-DIR RESULT-DIR: the recorded files with what varies masked
# (one sed for all files: the result document's and the transcript's patterns
# match nothing elsewhere).
mask_into() {
  local dir=$1 out=$2 f files=()
  mkdir -p "$out"
  for f in "$dir"/*.stdout "$dir"/*.stderr "$dir"/*.log "$dir"/*.exit "$dir"/run*.json; do
    [ -f "$f" ] && files+=("$f")
  done
  [ ${#files[@]} -gt 0 ] && cp "${files[@]}" "$out/"
  [ -f "$dir/transcript.raw" ] && cp "$dir/transcript.raw" "$out/transcript.jsonl"
  local masks=(-e 's/^Date: [0-9]\{4\}-[0-9]\{2\}-[0-9]\{2\}$/Date: <date>/'
               -e 's/^Time: [0-9]\{2\}:[0-9]\{2\}:[0-9]\{2\}$/Time: <time>/'
               -e 's/FW FLASH: [0-9]\+ seconds/FW FLASH: <n> seconds/g'
               -e 's/^Hostname:    .* $/Hostname:    <host> /'
               -e 's/^LAN [ 0-9][0-9]       127\.0\.0\.1 $/LAN <n>       127.0.0.1 /'
               -e '/^LAN [ 0-9][0-9]       /d'
               -e 's/^\(    *"seconds": \)[0-9.e+-]*$/\1<s>/'
               -e 's/^\(  "\(started\|ended\)_at": \)"[0-9T:.Z-]*",$/\1"<time>",/'
               -e 's/^\(  "duration_seconds": \)[0-9.e+-]*,$/\1<s>,/'
               -e 's/^{"t":[0-9.e+-]*,/{"t":<t>,/')
  # A run with --fast says so in its document's settings; all else must be the same.
  [ ${#CLI_EXTRA[@]} -gt 0 ] && masks+=(-e 's/^\(    "answer_driven": \)true\(,\?\)$/\1false\2/')
  [ -f "$dir/masks.sed" ] && masks+=(-f "$dir/masks.sed")
  [ -n "$(ls -A "$out")" ] && sed -i "${masks[@]}" "$out"/*
  return 0
}

usage() {
  echo "usage: scripts/golden.sh check|record|fast|list [SCENARIO...]" >&2
  exit 2
}

[ "$MODE" = list ] && { printf '%s\n' "${SCENARIOS[@]}"; exit 0; }
CLI_EXTRA=()
SELECTED=("$@")
if [ "$MODE" = fast ]; then
  # The window's sessions (the operator driver) have no such option: left out.
  CLI_EXTRA=(--fast)
  MODE=check
  if [ ${#SELECTED[@]} -eq 0 ]; then
    for s in "${SCENARIOS[@]}"; do case $s in window_*) ;; *) SELECTED+=("$s") ;; esac; done
  fi
fi
[ "$MODE" = check ] || [ "$MODE" = record ] || usage
[ ${#SELECTED[@]} -eq 0 ] && SELECTED=("${SCENARIOS[@]}")
for s in "${SELECTED[@]}"; do
  declare -F "sc_$s" >/dev/null || { echo "golden: no scenario $s (see scripts/golden.sh list)" >&2; exit 2; }
done
fwl_require "$CLI" "$SIM" "$FIX" "$DRIVER" -- golden fwloader-cli fwl-nodesim fwl-write-fixtures fwl_golden_driver ||
  exit 2

# In memory where there is a tmpfs: a log or transcript line written to a busy
# disk can hold a program up for seconds, longer than any answer may take.
tmp=${GOLDEN_TMPDIR:-/dev/shm}
[ -d "$tmp" ] && [ -w "$tmp" ] || tmp=${TMPDIR:-/tmp}
WORK=$(mktemp -d "$tmp/fwl-golden.XXXXXX")
PIDS=()
cleanup() {
  local p
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  if [ -z "${KEEP:-}" ]; then rm -rf "$WORK"; else echo "golden: files kept in $WORK" >&2; fi
}
trap cleanup EXIT

# run_pass N JOBS SCENARIO...: runs the scenarios, JOBS at a time (0: all side
# by side), in $WORK/pass$N/, masks their files into $WORK/pass$N/result/ and
# says how long they took.
run_pass() {
  local n=$1 jobs=$2; shift 2
  local dir=$WORK/pass$n s p start
  start=$(date +%s)
  "$FIX" --demo "$dir/demo" >/dev/null || { echo "golden: cannot write the demo files" >&2; exit 2; }
  PIDS=()
  for s in "$@"; do
    if [ "$jobs" -gt 0 ] && [ ${#PIDS[@]} -ge "$jobs" ]; then
      for p in "${PIDS[@]}"; do wait "$p"; done
      PIDS=()
    fi
    mkdir -p "$dir/$s"
    (cd "$dir/$s" && SECONDS=0 && "sc_$s" && echo $SECONDS >"$dir/$s.seconds") >"$dir/$s/scenario.err" 2>&1 &
    PIDS+=($!)
  done
  for p in "${PIDS[@]}"; do wait "$p"; done
  PIDS=()
  for s in "$@"; do mask_into "$dir/$s" "$dir/result/$s"; done
  echo "golden: pass $n: $# scenarios ($([ "$jobs" -gt 0 ] && echo "$jobs at a time" || echo "side by side")) in" \
    "$(($(date +%s) - start)) s; the longest:" \
    "$(cd "$dir" && for f in *.seconds; do [ -f "$f" ] && echo "${f%.seconds} $(cat "$f") s"; done |
       sort -k2 -n -r | head -3 | paste -sd, -)"
}

# A scenario's node and program run in real time: on a machine too busy to let
# them run for half a second (the pseudo-terminals suffer first), an answer
# comes after its time-out and the run takes another path. A scenario that
# differs is therefore run again (at most RERUNS more times, four at a time); a
# change in behaviour differs every time.
RERUNS=${RERUNS:-2}
run_pass 1 0 "${SELECTED[@]}"
pass=1
status=0
if [ "$MODE" = record ]; then
  for s in "${SELECTED[@]}"; do
    if [ -s "$WORK/pass1/$s/scenario.err" ]; then
      echo "golden: $s: $(cat "$WORK/pass1/$s/scenario.err")"
      status=1
    fi
    rm -rf "${EXPECTED:?}/$s"
    mkdir -p "$EXPECTED"
    cp -r "$WORK/pass1/result/$s" "$EXPECTED/$s"
  done
  echo "golden: recorded ${#SELECTED[@]} scenarios in tests/golden/expected/"
  exit $status
fi

differs() {  # SCENARIO PASS
  [ ! -s "$WORK/pass$2/$1/scenario.err" ] && diff -r -q "$EXPECTED/$1" "$WORK/pass$2/result/$1" >/dev/null 2>&1 && return 1
  return 0
}
left=()
for s in "${SELECTED[@]}"; do differs "$s" 1 && left+=("$s"); done
while [ ${#left[@]} -gt 0 ] && [ $pass -le "$RERUNS" ]; do
  echo "golden: differ in pass $pass, run again: ${left[*]}"
  pass=$((pass + 1))
  run_pass $pass 4 "${left[@]}"
  still=()
  for s in "${left[@]}"; do differs "$s" $pass && still+=("$s"); done
  left=("${still[@]}")
done
for s in "${left[@]}"; do
  status=1
  if [ -s "$WORK/pass$pass/$s/scenario.err" ]; then echo "golden: $s: $(cat "$WORK/pass$pass/$s/scenario.err")"; fi
  echo "golden: $s differs from tests/golden/expected/$s in each of $pass passes; the last (- expected, + now):"
  diff -r -u "$EXPECTED/$s" "$WORK/pass$pass/result/$s" | head -n "${DIFF_LINES:-80}"
done
[ $status -eq 0 ] && echo "golden: every scenario matches tests/golden/expected/"
exit $status
