#!/usr/bin/env bash
# Builds the Debian package from build/ (cpack -G DEB), unpacks it into a
# temporary folder and runs the unpacked programs: fwloader-cli --help and
# --version, fwl-nodesim --help; checks the man pages, the copyright file, the
# changelog's version and, when the window was built, its desktop entry and
# icon; then runs lintian on the package: any error or warning fails unless the
# package's override file (packaging/debian/fwloader.lintian-overrides) names
# it, and so does an override that matches nothing any more.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
rm -f "$build"/fwloader_*.deb
(cd "$build" && cpack -G DEB > cpack.log 2>&1) || { cat "$build/cpack.log"; exit 1; }
deb=$(ls "$build"/fwloader_*.deb)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unpacked=$work/root
dpkg-deb -x "$deb" "$unpacked"
fail() { echo "package: $*" >&2; exit 1; }

cli=$unpacked/usr/bin/fwloader-cli
help=$("$cli" --help) || fail "fwloader-cli --help failed"
grep -q -e '--open' <<< "$help" || fail "fwloader-cli --help does not describe --open"
version=$(dpkg-deb -f "$deb" Version)
# --version prints the program version, which is the package's without its
# Debian revision (0.1 of 0.1-1).
if grep -q -e '--version' <<< "$help"; then
  shown=$("$cli" --version) || fail "fwloader-cli --version failed"
  grep -qF -e "${version%-*}" <<< "$shown" || fail "fwloader-cli --version says '$shown', the package is $version"
fi
"$unpacked/usr/bin/fwl-nodesim" --help > /dev/null || fail "fwl-nodesim --help failed"
pages=(fwloader-cli fwl-nodesim)
if [ -x "$build/app/gui/fwloader" ]; then
  for f in usr/bin/fwloader usr/share/applications/fwloader.desktop usr/share/icons/hicolor/scalable/apps/fwloader.svg; do
    [ -s "$unpacked/$f" ] || fail "$f missing"
  done
  pages+=(fwloader)
fi
for page in "${pages[@]}"; do
  zcat "$unpacked/usr/share/man/man1/$page.1.gz" | grep -q '^\.SH' || fail "no man page for $page"
done
doc=$unpacked/usr/share/doc/fwloader
grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' "$doc/copyright" \
  || fail "usr/share/doc/fwloader/copyright missing or not machine-readable"
# The changelog's newest entry is the package's version (lintian does not compare them).
zcat "$doc/changelog.Debian.gz" > "$work/changelog" && logged=$(dpkg-parsechangelog -l "$work/changelog" -S Version) \
  || fail "usr/share/doc/fwloader/changelog.Debian.gz missing or unreadable"
[ "$logged" = "$version" ] || fail "changelog.Debian.gz is at version $logged, the package is $version"
echo "package: $deb ($version) unpacks and runs"

# Debian's checker. Info tags (hardening hints, for example) are shown, not failed on.
command -v lintian > /dev/null || fail "lintian is not installed (scripts/setup.sh installs it)"
status=0
lintian --fail-on error,warning --display-info --tag-display-limit 0 "$deb" \
  > "$build/lintian.log" 2> "$build/lintian.err" || status=$?
cat "$build/lintian.log"
if [ $status -ne 0 ] && [ $status -ne 2 ]; then
  cat "$build/lintian.err" >&2
  fail "lintian failed to run (exit $status)"
fi
[ $status -eq 0 ] || fail "lintian reports errors or warnings (above) that are neither fixed nor overridden"
if grep -q ' unused-override ' "$build/lintian.log"; then
  fail "an override in packaging/debian/fwloader.lintian-overrides matches nothing (above); remove it"
fi
echo "package: lintian $(lintian --print-version) passes $(basename "$deb")"
