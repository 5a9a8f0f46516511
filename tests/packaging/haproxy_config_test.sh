#!/usr/bin/env bash
# haproxy_config_test.sh CONFIG
# The example HAProxy configuration as HAProxy reads it: valid and without a warning. Exit 77
# (skipped) when haproxy is not installed.
set -uo pipefail
config=$1
command -v haproxy >/dev/null || { echo "haproxy is not installed: the example is not checked"; exit 77; }
[ -f "$config" ] || { echo "FAIL: no configuration at $config"; exit 1; }
output=$(haproxy -c -f "$config" 2>&1)
status=$?
if [ $status -ne 0 ] || grep -qE '\[(WARNING|ALERT)\]' <<<"$output"; then
    echo "$output"
    echo "FAIL: haproxy -c does not take $config without complaint (exit $status)"
    exit 1
fi
echo "ok: $config"
