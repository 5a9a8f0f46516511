#!/usr/bin/env bash
# completion_test.sh COMPLETION_FILE: sources the bash completion of velquist and completes
# command lines as the shell would (cursor at the end), comparing the offered words.
set -uo pipefail
completion=$1
source "$completion" || { echo "FAIL: $completion does not load"; exit 1; }
registration=$(complete -p velquist 2>/dev/null) || { echo "FAIL: no completion for velquist"; exit 1; }
function=$(sed -n 's/.*-F \([^ ]*\) .*/\1/p' <<<"$registration")

# The words the completion offers for LINE; the words are LINE split at spaces (a trailing
# space starts an empty word), as the shell splits them.
offers() {
    local line=$1
    read -ra COMP_WORDS <<<"$line"
    [[ $line == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE=$line
    COMP_POINT=${#line}
    COMPREPLY=()
    "$function" velquist "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//'
}

# A folder with files of several kinds, for the file arguments.
files=$(mktemp -d)
trap 'rm -rf "$files"' EXIT
mkdir "$files/lists" "$files/my lists"
touch "$files/words.txt" "$files/words.csv" "$files/sheet.xls" "$files/sheet.xlsx" "$files/notes.pdf"
cd "$files"

failures=0
# line | the words offered, sorted (empty: nothing)
while IFS='|' read -r line expected; do
    [ -z "$line" ] && continue
    actual=$(offers "$line")
    if [ "$actual" != "$expected" ]; then
        echo "FAIL: '$line' offers '$actual', expected '$expected'"
        failures=$((failures + 1))
    fi
done <<'CASES'
velquist que|query
velquist |competitors export feedback history import keywords login notify proxies query schedule serp settings sites tree update
velquist --|--data-dir --format --help --http-timeout --search-domain --search-host --ua-host --version
velquist --data-dir /tmp/d que|query
velquist --format |json text tsv
velquist --format =|json text tsv
velquist --format = t|text tsv
velquist --format json q|query
velquist query |natural paid
velquist query natural --pa|--pages
velquist query natural --|--all --failed --help --notify --pages --unfinished --wait
velquist query paid --|--all --failed --help --notify --plan --unfinished --unit --wait
velquist query paid --plan |
velquist query paid --plan 春季 --uni|--unit
velquist proxies |add clear list remove test
velquist proxies test --|--help --keyword
velquist sites |add disable enable list modify remove
velquist keywords |add delete list
velquist keywords add --|--help --paid --plan --unit
velquist keywords add -- --p|
velquist tree |delete-plan delete-unit
velquist tree delete-unit --|--help --plan
velquist settings |pages
velquist history |changes passed prune
velquist history --|--help --paid --since --site
velquist history changes --|--help --paid --since
velquist history passed --|--help --paid --since
velquist competitors --|--help --paid --since --top --until
velquist competitors --top |
velquist history prune --|--before --help
velquist serp --|--at --help --paid --plan --unit
velquist serp --at |
velquist schedule |clear list set
velquist schedule set |natural paid
velquist schedule set natural --|--daily --help --notify --plan --weekly
velquist schedule set natural --weekly |fri mon sat sun thu tue wed
velquist schedule set natural --weekly mon |
velquist schedule set natural --weekly mon 08:30 --n|--notify
velquist schedule clear |natural paid
velquist notify |set show test
velquist notify set --d|--desktop
velquist notify set --desktop |off on
velquist login --|--auto --help --no-auto --password-stdin --remember --user
velquist feedback --contact-type 邮|邮箱
velquist update --|--check-only --help
velquist export --|--all --finished --help --history --keyword --paid --serp --since --unqueried --until
velquist import |lists my lists sheet.xls sheet.xlsx words.csv words.txt
velquist import --paid w|words.csv words.txt
velquist export |lists my lists sheet.xlsx
velquist --data-dir l|lists
velquist frobnicate |
CASES

if [ $failures -ne 0 ]; then
    echo "$failures completion case(s) failed"
    exit 1
fi
echo "ok: every completion case"
