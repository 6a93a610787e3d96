#!/usr/bin/env bash
# Builds the Debian package from build/ (cpack -G DEB), unpacks it into a
# temporary folder and runs the unpacked programs: fwloader-cli --help and
# --version, fwl-nodesim --help; checks the man pages and, when the window was
# built, its desktop entry and icon.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
rm -f "$build"/fwloader_*.deb
(cd "$build" && cpack -G DEB > cpack.log 2>&1) || { cat "$build/cpack.log"; exit 1; }
deb=$(ls "$build"/fwloader_*.deb)
unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -x "$deb" "$unpacked"
fail() { echo "package: $*" >&2; exit 1; }

cli=$unpacked/usr/bin/fwloader-cli
help=$("$cli" --help) || fail "fwloader-cli --help failed"
grep -q -e '--open' <<< "$help" || fail "fwloader-cli --help does not describe --open"
# --version prints the program version, which is the package's.
if grep -q -e '--version' <<< "$help"; then
  version=$(dpkg-deb -f "$deb" Version)
  shown=$("$cli" --version) || fail "fwloader-cli --version failed"
  grep -qF -e "$version" <<< "$shown" || fail "fwloader-cli --version says '$shown', the package is $version"
fi
"$unpacked/usr/bin/fwl-nodesim" --help > /dev/null || fail "fwl-nodesim --help failed"
for page in fwloader-cli fwl-nodesim; do
  zcat "$unpacked/usr/share/man/man1/$page.1.gz" | grep -q '^\.SH' || fail "no man page for $page"
done
if [ -x "$build/app/gui/fwloader" ]; then
  for f in usr/bin/fwloader usr/share/applications/fwloader.desktop usr/share/icons/hicolor/scalable/apps/fwloader.svg; do
    [ -s "$unpacked/$f" ] || fail "$f missing"
  done
fi
echo "package: $deb ($(dpkg-deb -f "$deb" Version)) unpacks and runs"
