#!/usr/bin/env bash
# Builds the Debian package: installs what is missing, builds into ./build (or
# $VELQUIST_BUILD_DIR; an existing build is reused), and packs it with CPack into
# BUILD/package/velquist_VERSION_ARCH.deb. Install it with: sudo apt install ./PACKAGE.deb
set -euo pipefail
cd "$(dirname "$0")/.."
start=$(date +%s)
build=${VELQUIST_BUILD_DIR:-build}

bash scripts/setup.sh
bash scripts/build.sh

# An older package of the same version must not be mistaken for this one.
rm -f "$build"/package/velquist_*.deb
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! (cd "$build" && cpack -G DEB --config CPackConfig.cmake) >"$log" 2>&1; then
  cat "$log" >&2
  echo "package: cpack failed" >&2
  exit 1
fi
grep -E '^CPack: (Create package|- package:)' "$log" || true

shopt -s nullglob
debs=("$build"/package/velquist_*.deb)
if [ ${#debs[@]} -ne 1 ]; then
  cat "$log" >&2
  echo "package: expected one package in $build/package, found ${#debs[@]}" >&2
  exit 1
fi
deb=$(cd "$(dirname "${debs[0]}")" && pwd)/$(basename "${debs[0]}")
echo "package: $deb"
echo "size: $(du -h "$deb" | cut -f1) ($(stat -c %s "$deb") bytes)"
echo "took: $(($(date +%s) - start)) s"
