#!/usr/bin/env bash
# lintian_test.sh BUILD_DIR VERSION
# Debian's package checker on the .deb scripts/package.sh left in BUILD_DIR/package: every
# finding is printed, and an error (an "E:" line) fails. Exit 77 (skipped) when lintian is not
# installed or no package was built.
set -uo pipefail
build=$1
version=$2
command -v lintian >/dev/null || { echo "lintian is not installed"; exit 77; }
shopt -s nullglob
debs=("$build"/package/velquist_"$version"_*.deb)
if [ ${#debs[@]} -eq 0 ]; then
    echo "no package in $build/package (scripts/package.sh builds one)"
    exit 77
fi
echo "package: ${debs[0]}"
# Warnings and notes are shown; errors fail.
output=$(lintian --fail-on error --tag-display-limit 0 "${debs[0]}" 2>&1)
status=$?
echo "$output"
if grep -q '^E: ' <<<"$output"; then
    echo "FAIL: lintian reports errors"
    exit 1
fi
if [ $status -ne 0 ]; then
    echo "FAIL: lintian could not check the package (exit $status)"
    exit 1
fi
echo "ok: lintian finds no error"
