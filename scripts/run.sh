#!/usr/bin/env bash
# Builds fwloader and shows it at work.
#
#   scripts/run.sh                  the demo: the simulated node fwl-nodesim (its
#                                   memory kept in build/run/ between runs) and a
#                                   firmware container for its CPUs; connect,
#                                   open, flash, reset
#   scripts/run.sh ARGS...          the program with ARGS, no simulated node
#   scripts/run.sh --sim ARGS...    the program with ARGS against the demo node
#
# The window starts when a display is available, else fwloader-cli. Relative
# paths in ARGS are taken from the directory the script was called from.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/lib.sh"
build=$root/build
run=$build/run

sim=no
args=()
if [ $# -eq 0 ]; then sim=demo; fi
for a in "$@"; do
  if [ "$a" = "--sim" ]; then sim=user; else args+=("$a"); fi
done

display=""
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then display=yes; fi

# Build only what this run needs, with ninja's progress and any error in view.
echo "run.sh: configuring $build (log: $build.configure.log)"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > "$build.configure.log" 2>&1 \
  || { cat "$build.configure.log"; exit 1; }
targets=(fwloader-cli)
gui=""
if [ -n "$display" ] && ninja -C "$build" -t query fwloader > /dev/null 2>&1; then
  targets+=(fwloader)
  gui=$build/app/gui/fwloader
fi
if [ "$sim" != no ]; then targets+=(fwl-nodesim fwl-write-fixtures); fi
echo "run.sh: building ${targets[*]}"
fwl_build "$build" "${targets[@]}"
cli=$build/app/cli/fwloader-cli
program=${gui:-$cli}

if [ "$sim" = no ]; then
  exec "$program" "${args[@]}"
fi

# Whether the program offers an option (its --help names it).
help_text=$("$program" --help 2>&1 || true)
offers() { grep -qE -e "(^|[^-[:alnum:]])$1([^-[:alnum:]]|\$)" <<< "$help_text"; }

# The demo set: regenerated each run; a changed set starts the node afresh.
mkdir -p "$run"
fresh=$(mktemp -d)
chmod 755 "$fresh"
"$build/sim/fixtures/fwl-write-fixtures" --demo "$fresh" > /dev/null
if ! diff -r -q "$fresh" "$run/demo" > /dev/null 2>&1; then
  rm -rf "$run/demo" "$run/node-memory.bin"
  mv "$fresh" "$run/demo"
else
  rm -rf "$fresh"
fi
"$build/sim/fixtures/fwl-write-fixtures" "$run/firmware" > /dev/null  # more samples to try by hand

gateway_port=${FWL_SIM_UDP_PORT:-49152}
# In a session of its own, so that Ctrl-C (an abort for the program) does not stop the node.
# SIGTERM (fwl_sim_stop) lets the node write its memory before it ends.
trap 'fwl_sim_stop || true' EXIT
sim_status=0
fwl_sim_launch "$run/nodesim.out" "$run/nodesim.log" 100 0.1 -- \
  setsid "$build/sim/fwl-nodesim" --node-file "$run/demo/node.json" --memory "$run/node-memory.bin" \
  --link "$run/fwl-com1" --udp "$gateway_port" --pace || sim_status=$?
if [ $sim_status -eq 2 ]; then cat "$run/nodesim.out" "$run/nodesim.log"; exit 1; fi
if [ $sim_status -ne 0 ]; then echo "run.sh: fwl-nodesim did not start"; cat "$run/nodesim.log"; exit 1; fi
cat > "$run/Tessarin.ini" <<INI
[Options]
ip_addr=127.0.0.1
sub_net_mask=255.0.0.0
com1=$run/fwl-com1
udp_gateway_port=$gateway_port
[OptionsEnd]
INI
echo "run.sh: simulated node on COM1 ($run/fwl-com1) and UDP 127.0.0.1:$gateway_port; its memory is kept in"
echo "        $run/node-memory.bin (remove it to start the node afresh)"
sed -n 's/^fwl-nodesim: cpu /        cpu /p' "$run/nodesim.log"

settings=(--settings-dir "$run")
link=(--com 1 --device "$run/fwl-com1")
case " ${args[*]-} " in *" --settings-dir "*|*" --settings-dir="*) settings=() ;; esac
case " ${args[*]-} " in *" --com "*|*" --com="*|*" --udp "*|*" --udp="*) link=() ;; esac
if ! offers '--com'; then link=(); fi

if [ "$sim" = user ]; then
  status=0
  "$program" "${settings[@]}" "${link[@]}" "${args[@]}" || status=$?
  exit $status
fi

# The demo job: connect, open the container, flash, reset.
job=(--open "$run/demo/demo.fct")
if offers '--flash'; then
  job+=(--flash --reset)
else
  echo "run.sh: $(basename "$program") in this build cannot flash yet: it opens the demo firmware only"
fi
if [ -n "$gui" ] && ! offers '--open'; then
  echo "run.sh: in the window connect COM1, open $run/demo/demo.fct, flash all, reset"
  job=()
fi
status=0
"$program" "${settings[@]}" "${link[@]}" "${job[@]}" || status=$?
exit $status
