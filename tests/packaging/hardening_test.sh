#!/usr/bin/env bash
# hardening_test.sh programs FORTIFY PROGRAM...
#     the programs as the build made them; FORTIFY is "yes", or "no" for a build without
#     _FORTIFY_SOURCE (sanitizers, no optimisation), where that check is left out
# hardening_test.sh deb BUILD_DIR VERSION
#     the programs in the .deb scripts/package.sh left in BUILD_DIR/package
# Each program (and velquist's library of commands) must be position independent, with stack protection, checked C library calls,
# read-only relocations and immediate binding, as hardening-check (devscripts) reads them from
# the file. Its control-flow line is only shown: the C runtime's start files of Debian 12 carry
# no IBT/SHSTK note, so the linker drops it from every program though our code is compiled with
# -fcf-protection. Exit 77 (skipped) when a tool is missing or no package was built.
set -uo pipefail
command -v hardening-check >/dev/null || {
    echo "hardening-check is not installed (devscripts)"; exit 77; }
mode=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

case $mode in
  programs)
    fortify=$2
    shift 2
    programs=("$@")
    ;;
  deb)
    build=$2
    version=$3
    source "$(dirname "$0")/package_file.sh"
    find_package_file "$build" "$version"
    dpkg-deb -x "$deb" "$work" || { echo "FAIL: dpkg-deb cannot unpack $deb"; exit 1; }
    fortify=yes
    programs=()
    for program in Morvane Tallowin velquist velquist-sheet-reader velquist-commands.so; do
        programs+=("$work/usr/lib/velquist/$program")
    done
    ;;
  *)
    echo "usage: $0 programs yes|no PROGRAM... | deb BUILD_DIR VERSION" >&2
    exit 2
    ;;
esac

required=("Position Independent Executable" "Stack protected" "Read-only relocations"
          "Immediate binding")
if [ "$fortify" = yes ]; then
    required+=("Fortify Source functions")
else
    echo "note: this build has no _FORTIFY_SOURCE; its check is left out"
fi

failures=0
fortified=0
for program in "${programs[@]}"; do
    if [ ! -f "$program" ]; then
        echo "FAIL: no program $program"
        failures=$((failures + 1))
        continue
    fi
    report=$(hardening-check "$program" 2>&1)
    echo "$report"
    for check in "${required[@]}"; do
        # A library loaded with dlopen is position independent by being a shared library.
        [[ "$program" == *.so && "$check" == "Position Independent Executable" ]] && continue
        # A program none of whose calls has a buffer size known when compiled has no checked
        # call to show (velquist itself, whose commands call little of the C library). Every
        # program is compiled with the same flags, so one program with checked calls shows them.
        if [ "$check" = "Fortify Source functions" ] &&
           grep -q "^ $check: no, only unprotected functions found" <<<"$report"; then
            echo "note: $(basename "$program") has no call _FORTIFY_SOURCE could check"
            continue
        fi
        grep -q "^ $check: yes" <<<"$report" && [ "$check" = "Fortify Source functions" ] &&
            fortified=$((fortified + 1))
        grep -q "^ $check: yes" <<<"$report" || {
            echo "FAIL: $(basename "$program"): $check is not yes"
            failures=$((failures + 1))
        }
    done
done
if [ "$fortify" = yes ] && [ "$fortified" -eq 0 ]; then
    echo "FAIL: no program has a checked call: _FORTIFY_SOURCE is not in the flags"
    failures=$((failures + 1))
fi
if [ $failures -ne 0 ]; then
    echo "$failures hardening problem(s)"
    exit 1
fi
echo "ok: ${#programs[@]} programs hardened"
