#!/usr/bin/env bash
# Installs the Debian packages the build, the tests, the GUI and the Debian package
# (dpkg-dev and file for its library dependencies, lintian to check it) need, jq for the scripts that
# read fwloader-cli's result document, and the Windows cross build with its test
# bench (MinGW-w64, GoogleTest's sources, Wine). Idempotent.
set -euo pipefail
pkgs=(cmake ninja-build g++ clang libclang-rt-14-dev ccache libgtest-dev libgmock-dev libbenchmark-dev
      libcli11-dev nlohmann-json3-dev libssl-dev time jq python3-jsonschema
      dpkg-dev file lintian
      qt6-base-dev libgl-dev fonts-dejavu-core
      g++-mingw-w64-x86-64-posix googletest wine wine64)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq || true
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
