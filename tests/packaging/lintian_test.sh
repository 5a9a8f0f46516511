#!/usr/bin/env bash
# lintian_test.sh BUILD_DIR VERSION
# Debian's package checker on the .deb scripts/package.sh left in BUILD_DIR/package: every
# finding is printed, and an error (an "E:" line) fails. Exit 77 (skipped) when lintian is not
# installed or no package was built.
set -uo pipefail
build=$1
version=$2
command -v lintian >/dev/null || { echo "lintian is not installed"; exit 77; }
source "$(dirname "$0")/package_file.sh"
find_package_file "$build" "$version"
# Warnings and notes are shown; errors fail.
output=$(lintian --fail-on error --tag-display-limit 0 "$deb" 2>&1)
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
