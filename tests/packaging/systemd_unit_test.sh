#!/usr/bin/env bash
# systemd_unit_test.sh UNIT PROGRAM
# The service's unit as systemd reads it: "systemd-analyze verify" with no warning at all (an
# option systemd does not know is only a warning, and would quietly drop a protection), and the
# exposure "systemd-analyze security" gives it at most 2.0 of 10. The unit starts the installed
# program, which a build has not installed: a copy names PROGRAM instead. Exit 77 (skipped) when
# systemd-analyze is not installed.
set -uo pipefail
unit=$1
program=$2
command -v systemd-analyze >/dev/null || {
    echo "systemd-analyze is not installed (package systemd): the unit is not checked"
    exit 77
}
[ -f "$unit" ] || { echo "FAIL: no unit at $unit"; exit 1; }
[ -x "$program" ] || { echo "FAIL: no program at $program"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
copy=$work/$(basename "$unit")
grep -q '^ExecStart=/usr/lib/velquist/velquist-service ' "$unit" ||
    { echo "FAIL: the unit does not start /usr/lib/velquist/velquist-service"; exit 1; }
sed "s|^ExecStart=/usr/lib/velquist/velquist-service |ExecStart=$program |" "$unit" >"$copy"

failures=0
output=$(systemd-analyze verify "$copy" 2>&1)
status=$?
if [ $status -ne 0 ] || [ -n "$output" ]; then
    echo "$output"
    echo "FAIL: systemd-analyze verify (exit $status) has something to say about the unit"
    failures=$((failures + 1))
fi
# --offline reads the file alone, so the check needs no running systemd.
output=$(systemd-analyze security --offline=true --threshold=20 --no-pager "$copy" 2>&1)
status=$?
if [ $status -ne 0 ]; then
    echo "$output"
    echo "FAIL: the unit's exposure is above 2.0 (exit $status)"
    failures=$((failures + 1))
else
    grep 'Overall exposure' <<<"$output"
fi
[ $failures -eq 0 ] || exit 1
echo "ok: $unit"
