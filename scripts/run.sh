#!/usr/bin/env bash
# Builds and starts fwloader: the window when a display is available, else the
# headless runner. Extra arguments go to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh build > /dev/null
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -x build/app/gui/fwloader ]; then
  exec build/app/gui/fwloader "$@"
fi
exec build/app/cli/fwloader-cli "$@"
