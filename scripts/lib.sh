# Shell functions the scripts share: building targets and running the simulated
# node fwl-nodesim. Source it from a script in scripts/:
#
#   . "$(dirname "$0")/lib.sh"
#
# fwl_build BUILD TARGET...         builds the targets with ninja (its output on
#                                   the terminal); fails when the build fails
# fwl_require FILE... -- WHO TARGETS  fails with "WHO: FILE missing (build TARGETS)"
#                                   unless every FILE is executable
#
# fwl_sim_launch OUT ERR [TRIES [PAUSE]] -- CMD...
#                                   starts CMD (fwl-nodesim with its options, or a
#                                   wrapper such as setsid that runs it) in the
#                                   background, stdout to OUT and stderr to ERR,
#                                   and waits for its "ready" line (TRIES checks
#                                   PAUSE seconds apart, default 200 x 0.05).
#                                   Sets FWL_SIM_PID, and from the link lines
#                                   FWL_SIM_DEVICE (the pseudo-terminal, empty
#                                   without one), FWL_SIM_PORT (the UDP gateway
#                                   port, empty without one) and FWL_SIM_LINK_ARGS
#                                   (fwloader-cli's link options for that node:
#                                   the pseudo-terminal when there is one, else
#                                   the gateway on 127.0.0.1 with any free local
#                                   port). Returns 2 when the node ended before
#                                   it was ready, 1 when it was not ready in time
#                                   (it is then stopped).
# fwl_sim_stop                      stops the node started last (SIGTERM, so that
#                                   it writes its memory file) and returns its
#                                   exit status; nothing happens without one.

FWL_SIM_PID=
FWL_SIM_DEVICE=
FWL_SIM_PORT=
FWL_SIM_LINK_ARGS=()

fwl_build() {
  local build=$1; shift
  ninja -C "$build" "$@"
}

fwl_require() {
  local files=() f
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do files+=("$1"); shift; done
  shift
  local who=$1; shift
  for f in "${files[@]}"; do
    [ -x "$f" ] || { echo "$who: $f missing (build $*)" >&2; return 1; }
  done
}

fwl_sim_launch() {
  local out=$1 err=$2; shift 2
  local tries=200 pause=0.05
  if [ "$1" != "--" ]; then tries=$1; shift; fi
  if [ "$1" != "--" ]; then pause=$1; shift; fi
  shift  # --
  FWL_SIM_DEVICE=
  FWL_SIM_PORT=
  FWL_SIM_LINK_ARGS=()
  : >"$out"
  "$@" >"$out" 2>"$err" &
  FWL_SIM_PID=$!
  local i
  for ((i = 0; i < tries; ++i)); do
    grep -q '^ready' "$out" && break
    if ! kill -0 "$FWL_SIM_PID" 2>/dev/null; then
      grep -q '^ready' "$out" && break
      fwl_sim_stop
      return 2
    fi
    sleep "$pause"
  done
  if ! grep -q '^ready' "$out"; then
    fwl_sim_stop
    return 1
  fi
  FWL_SIM_DEVICE=$(sed -n 's/^serial: //p' "$out")
  FWL_SIM_PORT=$(sed -n 's/^udp: 127\.0\.0\.1://p' "$out")
  if [ -n "$FWL_SIM_DEVICE" ]; then
    FWL_SIM_LINK_ARGS=(--com 1 --device "$FWL_SIM_DEVICE")
  elif [ -n "$FWL_SIM_PORT" ]; then
    FWL_SIM_LINK_ARGS=(--udp 127.0.0.1 --gateway-port "$FWL_SIM_PORT" --local-port 0)
  fi
}

fwl_sim_stop() {
  [ -n "$FWL_SIM_PID" ] || return 0
  local rc=0
  kill -TERM "$FWL_SIM_PID" 2>/dev/null
  wait "$FWL_SIM_PID" 2>/dev/null || rc=$?
  FWL_SIM_PID=
  return $rc
}
