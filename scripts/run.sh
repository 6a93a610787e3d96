#!/usr/bin/env bash
# Builds and starts fwloader against the simulated node: fwl-nodesim serves a
# pseudo-terminal (COM1 in the generated settings) and the UDP gateway on
# 127.0.0.1, and a sample firmware container is written next to them. The
# window starts when a display is available, else the headless runner opens
# the sample firmware. Given arguments (a real port, a gateway, a settings
# folder), the program runs with them and no simulated node is started.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh build > /dev/null

gui=""
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -x build/app/gui/fwloader ]; then gui=build/app/gui/fwloader; fi

if [ $# -gt 0 ]; then
  if [ -n "$gui" ]; then exec "$gui" "$@"; fi
  exec build/app/cli/fwloader-cli "$@"
fi

run=$(pwd)/build/run
mkdir -p "$run"
build/sim/fixtures/fwl-write-fixtures "$run/firmware" > /dev/null
gateway_port=${FWL_SIM_UDP_PORT:-49152}
build/sim/fwl-nodesim --link "$run/fwl-com1" --udp "$gateway_port" --quiet > "$run/nodesim.out" 2>&1 &
sim=$!
trap 'kill $sim 2>/dev/null || true; wait $sim 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  grep -q '^ready' "$run/nodesim.out" 2>/dev/null && break
  kill -0 $sim 2>/dev/null || { cat "$run/nodesim.out"; exit 1; }
  sleep 0.1
done
cat > "$run/Tessarin.ini" <<INI
[Options]
ip_addr=127.0.0.1
sub_net_mask=255.0.0.0
com1=$run/fwl-com1
udp_gateway_port=$gateway_port
[OptionsEnd]
INI
echo "simulated node: $(grep -E '^(serial|udp):' "$run/nodesim.out" | tr '\n' ' ')"
if [ -n "$gui" ]; then
  "$gui" --settings-dir "$run"
else
  build/app/cli/fwloader-cli --settings-dir "$run" --level 9 --open "$run/firmware/three_cpus.fct"
fi
