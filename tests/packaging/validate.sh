#!/usr/bin/env bash
# validate.sh desktop|metainfo FILE: the desktop's own validator on a file the build made.
# Exit 77 (skipped) when the validator is not installed.
set -uo pipefail
kind=$1
file=$2
[ -f "$file" ] || { echo "no such file: $file" >&2; exit 1; }

case $kind in
  desktop)
    command -v desktop-file-validate >/dev/null || {
      echo "desktop-file-validate is not installed (desktop-file-utils)"; exit 77; }
    output=$(desktop-file-validate "$file" 2>&1)
    status=$?
    echo "$output"
    # Hints are advice; warnings and errors are not accepted.
    if [ $status -ne 0 ] || grep -qE ': (error|warning):' <<<"$output"; then
      echo "FAIL: $file does not validate"
      exit 1
    fi
    ;;
  metainfo)
    command -v appstreamcli >/dev/null || {
      echo "appstreamcli is not installed (appstream)"; exit 77; }
    # Fails on warnings and errors; infos and pedantic notes pass.
    appstreamcli validate --no-net --no-color "$file" || { echo "FAIL: $file does not validate"; exit 1; }
    ;;
  *)
    echo "usage: $0 desktop|metainfo FILE" >&2
    exit 2
    ;;
esac
echo "ok: $file"
