#!/usr/bin/env bash
# The Windows build, tested under Wine:
#   - cross-builds fwloader-cli.exe and the unit tests with MinGW-w64 (cmake/
#     mingw-w64-x86_64.cmake) into build-win32/, checks that the program needs
#     no DLL beside it, and packs the ZIP;
#   - runs, under Wine (headless, a private prefix in build-win32/wine), the
#     unit tests, the ZIP's program unpacked into a folder with spaces and
#     non-ASCII letters in its name, and fwloader-cli.exe against the Linux
#     fwl-nodesim over UDP on 127.0.0.1 and over its pseudo-terminal mapped as
#     COM5, with the bad inputs of a service bench (a missing or vanishing COM
#     port, a silent gateway, odd file names).
# Needs the Linux build (build/, or the folder given as $1: fwl-nodesim,
# fwl-write-fixtures); called by scripts/test.sh. Ends with "N passed, N failed".
# FWL_WIN_BUILD_ONLY=1: only the cross build (no Linux build needed), which
# scripts/test.sh runs ahead beside other work; the run that follows finds it
# up to date.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
LINUX_BUILD=${1:-build}
WIN_BUILD=${WIN_BUILD:-build-win32}
SIM=$ROOT/$LINUX_BUILD/sim/fwl-nodesim
FIX=$ROOT/$LINUX_BUILD/sim/fixtures/fwl-write-fixtures
BUILD_ONLY=${FWL_WIN_BUILD_ONLY:-}
for b in "$SIM" "$FIX"; do
  [ -n "$BUILD_ONLY" ] || [ -x "$b" ] ||
    { echo "test_windows: $b missing (build fwl-nodesim and fwl-write-fixtures first)" >&2; exit 2; }
done
for t in x86_64-w64-mingw32-g++-posix wine wineserver; do
  command -v "$t" > /dev/null || { echo "test_windows: $t missing (run scripts/setup.sh)" >&2; exit 2; }
done

started=$(date +%s)
stamp() { echo "test_windows: $1 ($(($(date +%s) - started)) s)"; }

# ---- Wine: a private prefix, no display, no add-on installers ----------------
export WINEPREFIX=$ROOT/$WIN_BUILD/wine
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree=;mshtml=;winemenubuilder.exe="
export LC_ALL=C.UTF-8  # arguments and file names pass between Linux and Wine as UTF-8
unset DISPLAY WAYLAND_DISPLAY
COM5_LINK=$ROOT/$WIN_BUILD/wine-com5  # COM5 of the prefix; the node's --link makes it name its pseudo-terminal
mkdir -p "$WIN_BUILD"

# The first start of a prefix takes tens of seconds: done once, beside the build.
prefix_log=$ROOT/$WIN_BUILD/wine-prefix.log
prepare_prefix() {
  if [ ! -f "$WINEPREFIX/system.reg" ] || ! grep -q 'wine-com5' "$WINEPREFIX/system.reg"; then
    wine wineboot -i
    wine reg add 'HKLM\Software\Wine\Ports' /v COM5 /t REG_SZ /d "$COM5_LINK" /f
    wineserver -w
  fi
}
prefix_pid=
if [ -z "$BUILD_ONLY" ]; then
  prepare_prefix > "$prefix_log" 2>&1 &
  prefix_pid=$!
fi

cleanup() {
  wineserver -k 2> /dev/null || true
  if [ -n "${SIM_PID:-}" ]; then kill "$SIM_PID" 2> /dev/null || true; wait "$SIM_PID" 2> /dev/null || true; fi
}
trap cleanup EXIT

# ---- cross build --------------------------------------------------------------
if [ ! -f "$WIN_BUILD/build.ninja" ]; then
  cmake -S . -B "$WIN_BUILD" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O1 -DNDEBUG" -DFWL_BUILD_GUI=OFF \
    > "$WIN_BUILD.configure.log" 2>&1 || { cat "$WIN_BUILD.configure.log"; exit 1; }
fi
ninja -C "$WIN_BUILD" fwloader-cli fwl_win32_unit_tests
stamp "cross build done"
[ -z "$BUILD_ONLY" ] || exit 0
EXE=$ROOT/$WIN_BUILD/app/cli/fwloader-cli.exe

# A static program: only DLLs that every Windows has.
system_dlls='^(kernel32|advapi32|bcrypt|msvcrt|ws2_32|iphlpapi|setupapi|shell32|user32|ucrtbase|ntdll)\.dll$'
imports=$(x86_64-w64-mingw32-objdump -p "$EXE" | sed -n 's/^\s*DLL Name: //p')
for dll in $imports; do
  if ! tr 'A-Z' 'a-z' <<< "$dll" | grep -qE "$system_dlls"; then
    echo "test_windows: fwloader-cli.exe needs $dll beside it"; exit 1
  fi
done
echo "test_windows: fwloader-cli.exe imports only system DLLs:" $imports

(cd "$WIN_BUILD" && cpack -G ZIP > cpack.log 2>&1) || { cat "$WIN_BUILD/cpack.log"; exit 1; }
ZIP=$(ls "$WIN_BUILD"/fwloader-*-win64.zip)

if ! wait $prefix_pid; then cat "$prefix_log"; echo "test_windows: the Wine prefix could not be made"; exit 1; fi
# Stays up for the whole run: every program start is quick. (It dumps its
# objects when a pseudo-terminal it holds hangs up: that goes to a file.)
wineserver -p > "$WIN_BUILD/wineserver.log" 2>&1
# Wine's services start with the first program and stay; started here, they do
# not hold the output pipes of a test (CTest waits until those close).
wine cmd.exe /c exit 0 < /dev/null > /dev/null 2>&1
stamp "Wine prefix ready"

# ---- unit tests -------------------------------------------------------------------
(cd "$WIN_BUILD" && ctest --output-on-failure --timeout 300)
stamp "unit tests done"

# ---- end to end -------------------------------------------------------------------
passed=0; failed=0
check() {  # check NAME CONDITION-COMMAND...
  local name=$1; shift
  if "$@"; then passed=$((passed + 1)); echo "  ok    $name"
  else failed=$((failed + 1)); echo "  FAIL  $name"; fi
}
has() { grep -qF -- "$2" "$1"; }
lines() { [ "$(wc -l < "$1")" -eq "$2" ]; }
# A field of the result document, which the program writes one member a line.
json_has() { tr -d '\r' < "$1" | grep -qE -- "$2"; }
winpath() { local p=${1//\//\\}; printf 'Z:%s' "$p"; }

WORK=$ROOT/$WIN_BUILD/e2e
rm -rf "$WORK"
ODD="$WORK/Prüf ordner ä 試験"   # settings, firmware, result and log files live here
mkdir -p "$ODD"

# Runs fwloader-cli.exe under Wine: out/err/rc in $WORK/NAME.*; bounded, so a hang fails the check.
cli() {
  local name=$1; shift
  local rc=0
  timeout -k 5 240 wine "$EXE" "$@" > "$WORK/$name.out" 2> "$WORK/$name.err" || rc=$?
  tr -d '\r' < "$WORK/$name.out" > "$WORK/$name.tmp" && mv "$WORK/$name.tmp" "$WORK/$name.out"
  tr -d '\r' < "$WORK/$name.err" > "$WORK/$name.tmp" && mv "$WORK/$name.tmp" "$WORK/$name.err"
  echo "$rc" > "$WORK/$name.rc"
}
rc_is() { [ "$(cat "$WORK/$1.rc")" = "$2" ]; }

SIM_PID=
start_sim() {  # start_sim ARGS...: LINK_ARGS point the CLI at it
  : > "$WORK/sim.out"
  "$SIM" --quiet "$@" > "$WORK/sim.out" 2> "$WORK/sim.err" &
  SIM_PID=$!
  for _ in $(seq 200); do
    grep -q '^ready' "$WORK/sim.out" && break
    kill -0 "$SIM_PID" 2> /dev/null || break
    sleep 0.05
  done
  grep -q '^ready' "$WORK/sim.out" || { cat "$WORK/sim.err"; echo "test_windows: fwl-nodesim did not start"; exit 1; }
  local port
  port=$(sed -n 's/^udp: 127\.0\.0\.1://p' "$WORK/sim.out")
  if [ -n "$port" ]; then LINK_ARGS=(--udp 127.0.0.1 --gateway-port "$port" --local-port 0 --block-mode off)
  else LINK_ARGS=(--com 5); fi
}
stop_sim() {
  kill -TERM "$SIM_PID" 2> /dev/null || true
  wait "$SIM_PID" 2> /dev/null || true
  SIM_PID=
}

# One CPU DXCU-A holding another application; the image app.bin for it; the
# node's memory as it must be after a flash, from a node started with the image.
"$FIX" --app "$ODD/app ü.bin" DXCU-A 2048 7 > /dev/null
cat > "$WORK/node.json" <<EOF
{"cpus": [{"index": 0, "name": "DXCU-A", "switch_variant": 0, "block_size": 512,
           "app": {"revision": "P0100-01", "length": 1024, "fill_seed": 3}}]}
EOF
cat > "$WORK/ref.json" <<EOF
{"cpus": [{"index": 0, "name": "DXCU-A", "switch_variant": 0, "block_size": 512, "start_in": "loader",
           "app": {"image": "$ODD/app ü.bin"}}]}
EOF
start_sim --node-file "$WORK/ref.json" --no-serial --udp 0 --memory "$WORK/ref.mem"
stop_sim
FW=$(winpath "$ODD/app ü.bin")
SETTINGS=(--settings-dir "$(winpath "$ODD")")
printf '[Options]\r\nip_addr=127.0.0.1\r\nsub_net_mask=255.0.0.0\r\n[OptionsEnd]\r\n' > "$ODD/Tessarin.ini"

echo "test_windows: the ZIP"
unpacked="$WORK/zip Prüf ä"
mkdir -p "$unpacked"
(cd "$unpacked" && cmake -E tar xf "$ROOT/$ZIP")
ZIP_EXE=$(ls "$unpacked"/fwloader-*-win64/fwloader-cli.exe)
printf '[Options]\r\ncom3=COM5\r\ncom8=COM200\r\n[OptionsEnd]\r\n' > "$(dirname "$ZIP_EXE")/Tessarin.ini"
rc=0; wine "$ZIP_EXE" --version > "$WORK/zip.out" 2>&1 || rc=$?
check "the ZIP's fwloader-cli.exe --version" \
  grep -qx 'fwloader-cli [0-9.]*, software revision SW0077-03' <(tr -d '\r' < "$WORK/zip.out")
check "  exit code 0" [ $rc -eq 0 ]
check "the ZIP holds the README" [ -f "$(dirname "$ZIP_EXE")/README.md" ]
rc=0; wine "$ZIP_EXE" --list-ports > "$WORK/ports.out" 2>&1 || rc=$?
tr -d '\r' < "$WORK/ports.out" > "$WORK/ports.txt"
check "--list-ports reads Tessarin.ini from the program's folder (spaces, ä)" \
  has "$WORK/ports.txt" "zip Prüf ä\\fwloader-"
check "  COM3 = COM5 from the settings, present" has "$WORK/ports.txt" "  COM3  COM5  (com3= in the settings)  present"
check "  COM5 registered with the system, mapped by COM3 and COM5" grep -qE '^  COM5  .*  COM3,COM5$' "$WORK/ports.txt"
check "  COM8 = COM200, not present" has "$WORK/ports.txt" "  COM8  COM200  (com8= in the settings)  not present"

echo "test_windows: UDP against fwl-nodesim on 127.0.0.1"
start_sim --node-file "$WORK/node.json" --no-serial --udp 0 --memory "$WORK/udp.mem"
cli udp-flash --level 9 "${SETTINGS[@]}" "${LINK_ARGS[@]}" --open "$FW" --flash --reset \
  --save-log "$(winpath "$ODD/run ü.log")" --json "$(winpath "$ODD/result ü.json")"
stop_sim
check "connect, flash, reset over UDP: exit 0" rc_is udp-flash 0
check "  Tessarin.ini read from --settings-dir (spaces, ä, 試験)" has "$WORK/udp-flash.out" "Init file: Tessarin.ini"
check "  FW FLASH: FINISHED O.K." has "$WORK/udp-flash.out" "FW FLASH: FINISHED O.K."
check "  nothing on stderr" [ ! -s "$WORK/udp-flash.err" ]
check "  the node's memory holds the image" cmp -s "$WORK/ref.mem" "$WORK/udp.mem"
check "  the log saved under a non-ASCII name" has "$ODD/run ü.log" "FW FLASH: FINISHED O.K."
check "  the result document under a non-ASCII name: ok" json_has "$ODD/result ü.json" '^  "result": "ok",$'
check "  CPU flashed" json_has "$ODD/result ü.json" '^      "action": "flashed",$'
check "  CPU reset" json_has "$ODD/result ü.json" '^      "reset": "done",?$' 
check "  the firmware's SHA-256 (Windows' CNG) as sha256sum gives it" \
  json_has "$ODD/result ü.json" "^    \"sha256\": \"$(sha256sum "$ODD/app ü.bin" | cut -d' ' -f1)\",$"
start_sim --node-file "$WORK/node.json" --no-serial --udp 0 --memory "$WORK/udp.mem"
cli udp-skip --level 9 "${SETTINGS[@]}" "${LINK_ARGS[@]}" --open "$FW" --flash --reset --json -
stop_sim
check "a second flash skips the CPU: exit 0" rc_is udp-skip 0
check "  Skip Download" has "$WORK/udp-skip.err" "FW FLASH: Skip Download Node = 0, CPU = 0"
check "  the document on stdout: CPU skipped" json_has "$WORK/udp-skip.out" '^      "action": "skipped",$'
check "  CPU reset" json_has "$WORK/udp-skip.out" '^      "reset": "done",?$' 
check "  memory unchanged" cmp -s "$WORK/ref.mem" "$WORK/udp.mem"

echo "test_windows: a line run of two nodes over UDP, each on a thread of its own"
start_sim --node-file "$WORK/node.json" --no-serial --udp 0 --memory "$WORK/udp.mem"
LINE_PORT=$(sed -n 's/^udp: 127\.0\.0\.1://p' "$WORK/sim.out")
printf '{"level": 9, "firmware": "app \\u00fc.bin", "actions": ["verify"], "nodes": [
  {"name": "gw-1", "udp": "127.0.0.1", "gateway_port": %s, "local_port": 0},
  {"name": "gw-2", "udp": "127.0.0.1", "gateway_port": 9, "local_port": 0, "retries": 0}]}\n' "$LINE_PORT" \
  > "$ODD/line ü.json"
cli line "${SETTINGS[@]}" --line "$(winpath "$ODD/line ü.json")" --log-dir "$(winpath "$ODD/logs")" --json -
stop_sim
check "  one node current, one without a gateway: exit 1" rc_is line 1
check "  gw-1 verified current" json_has "$WORK/line.out" '^          "verdict": "current",$'
check "  a log file per node" [ -s "$ODD/logs/gw-1.log" -a -s "$ODD/logs/gw-2.log" ]
check "  gw-2 failed alone" has "$WORK/line.err" "gw-2: ended: failed, exit 1"

echo "test_windows: serial: the node's pseudo-terminal as COM5"
start_sim --node-file "$WORK/node.json" --link "$COM5_LINK" --memory "$WORK/com.mem"
cli com-flash --level 9 "${SETTINGS[@]}" "${LINK_ARGS[@]}" --open "$FW" --flash --reset
stop_sim
check "connect, flash, reset over COM5: exit 0" rc_is com-flash 0
check "  block mode at 38400" has "$WORK/com-flash.out" "CONNECT: COM 5: using block mode"
check "  FW FLASH: FINISHED O.K." has "$WORK/com-flash.out" "FW FLASH: FINISHED O.K."
check "  DXCU-A: target reset ... Done" has "$WORK/com-flash.out" "DXCU-A: target reset ... Done"
check "  the node's memory holds the image" cmp -s "$WORK/ref.mem" "$WORK/com.mem"

# The port goes away mid-flash (the node ends and its pseudo-terminal with it,
# as a pulled USB adapter does): the run ends at once with one line, exit 1.
"$FIX" --app "$WORK/big.bin" DXCU-A 65536 9 > /dev/null
start_sim --node-file "$WORK/node.json" --link "$COM5_LINK" --pace
timeout -k 5 240 wine "$EXE" --level 9 "${SETTINGS[@]}" "${LINK_ARGS[@]}" --open "$(winpath "$WORK/big.bin")" --flash \
  > "$WORK/com-gone.out" 2> "$WORK/com-gone.err" &
cli_pid=$!
# Paced at 38400 baud the 64 KiB take over 17 s: a second after the flash of
# the CPU starts, blocks are on the line.
for _ in $(seq 900); do grep -q '^FW FLASH: Target CPU = DXCU-A' "$WORK/com-gone.out" && break; sleep 0.1; done
sleep 1
check "  (the flash had started)" grep -q '^FW FLASH: Target CPU = DXCU-A' "$WORK/com-gone.out"
stop_sim
rc=0; wait $cli_pid || rc=$?
tr -d '\r' < "$WORK/com-gone.out" > "$WORK/com-gone.txt"; tr -d '\r' < "$WORK/com-gone.err" > "$WORK/com-gone.errtxt"
check "port gone mid-flash: exit 1" [ $rc -eq 1 ]
check "  the log says so once" [ "$(grep -c 'COM 5: port gone: COM5: .*(the device is gone)' "$WORK/com-gone.txt")" -eq 1 ]
check "  one line on stderr" lines "$WORK/com-gone.errtxt" 1
check "  naming the failed flash" grep -q '^fwloader-cli: flashing failed' "$WORK/com-gone.errtxt"

echo "test_windows: bad input"
cli no-port "${SETTINGS[@]}" --com 8 --device COM200
check "a COM port that does not exist: exit 1" rc_is no-port 1
check "  one line: COM200: <the system's words> (no such port ...)" \
  grep -qx 'fwloader-cli: COM 8: COM200: .* (no such port on this computer)' "$WORK/no-port.err"
check "  only that line" lines "$WORK/no-port.err" 1

# A gateway that takes every request and answers none.
start_sim --node-file "$WORK/node.json" --no-serial --udp 0 --fault drop:rate=1
cli silent "${SETTINGS[@]}" "${LINK_ARGS[@]}" --retries 1
stop_sim
check "a gateway that does not answer: exit 1" rc_is silent 1
check "  one line: no answer" grep -qx "fwloader-cli: cannot connect to Target over the gateway 127.0.0.1:.*: no answer;.*" "$WORK/silent.err"
check "  only that line" lines "$WORK/silent.err" 1

cli missing-fw "${SETTINGS[@]}" --level 9 --open "$(winpath "$ODD/fehlt ö.bin")"
check "a firmware file that is not there: exit 1" rc_is missing-fw 1
check "  one line with its name and the system's reason" \
  grep -qx "fwloader-cli: cannot open firmware file Z:.*Prüf ordner ä 試験\\\\fehlt ö.bin: .*" "$WORK/missing-fw.err"

cli bad-json "${SETTINGS[@]}" --json "$(winpath "$WORK/kein Ordner ü/r.json")"
check "a --json file in a folder that is not there: usage error, exit 2" rc_is bad-json 2
check "  one line naming the folder" grep -qx "fwloader-cli: .*folder .*kein Ordner ü: .*" "$WORK/bad-json.err"
check "  only that line" lines "$WORK/bad-json.err" 1

cli bad-log "${SETTINGS[@]}" --save-log "$(winpath "$WORK/kein Ordner ü/r.log")"
check "a log file in a folder that is not there: exit 1" rc_is bad-log 1
check "  one line naming the file" grep -qx "fwloader-cli: the log file could not be written: .*kein Ordner ü.*r.log: folder .*" "$WORK/bad-log.err"

stamp "end-to-end runs done"
echo "test_windows: $passed passed, $failed failed"
[ $failed -eq 0 ]
