#!/usr/bin/env bash
# layout_test.sh staged BUILD_DIR VERSION MARKER CMAKE
#     the tree "cmake --install" makes (what CPack packs)
# layout_test.sh deb BUILD_DIR VERSION MARKER
#     the .deb scripts/package.sh left in BUILD_DIR/package
# MARKER is the name of the file that tells the programs a package manager installed them.
# Checks that the installed tree holds everything the programs and the desktop need, in the
# places they are looked for. Exit 77 (skipped) when a tool is missing or no package was built.
set -uo pipefail
mode=$1
build=$(cd "$2" && pwd)
version=$3
marker=$4
app_id=com.velquist.Velquist

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root
mkdir "$root"
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

case $mode in
  staged)
    cmake=$5
    command -v help2man >/dev/null || { echo "help2man is not installed: no man page"; exit 77; }
    if ! DESTDIR="$root" "$cmake" --install "$build" --prefix /usr >"$work/install.log" 2>&1; then
        cat "$work/install.log"
        echo "FAIL: cmake --install did not finish"
        exit 1
    fi
    ;;
  deb)
    source "$(dirname "$0")/package_file.sh"
    find_package_file "$build" "$version"
    dpkg-deb -x "$deb" "$root" || { echo "FAIL: dpkg-deb cannot unpack $deb"; exit 1; }

    # Every entry belongs to root.
    others=$(dpkg-deb -c "$deb" | awk '$2 != "root/root" { print $2, $6 }')
    [ -z "$others" ] || fail "entries not owned by root: $others"

    field() { dpkg-deb -f "$deb" "$1"; }
    [ "$(field Package)" = velquist ] || fail "Package is '$(field Package)'"
    [ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', not $version"
    depends=$(field Depends)
    echo "Depends: $depends"
    # The font and certificates named by hand, and libraries found by dpkg-shlibdeps (with
    # their versions, which only shlibdeps writes).
    for needed in 'fonts-wqy-microhei' 'ca-certificates' 'libc6 (>= ' 'libqt6gui6 (>= ' \
                  'libqt6widgets6 (>= ' 'libqt6charts6 (>= ' 'libsqlite3-0 (>= ' \
                  'libcurl4 (>= ' 'libzip4 (>= '; do
        [[ ", $depends" == *", $needed"* ]] || fail "Depends lacks $needed"
    done
    ;;
  *)
    echo "usage: $0 staged BUILD_DIR VERSION MARKER CMAKE | deb BUILD_DIR VERSION MARKER" >&2
    exit 2
    ;;
esac

# "MODE /PATH" or "MODE /PATH -> TARGET", one line per entry.
listing=$(cd "$root" && find . -mindepth 1 -printf '%M %p -> %l\n' | sed 's| \./| /|; s/ -> $//')
has() {  # has MODE PATH [TARGET]
    local line="$1 $2${3:+ -> $3}"
    grep -qxF -e "$line" <<<"$listing" ||
        fail "missing: $line (found: $(grep -F -e " $2" <<<"$listing" | head -1))"
}

program_folder=/usr/lib/velquist
for program in Morvane Tallowin velquist velquist-sheet-reader velquist-service; do
    has -rwxr-xr-x "$program_folder/$program"
done
# The commands velquist loads when it needs them, beside it.
has -rw-r--r-- "$program_folder/velquist-commands.so"
# The service's unit starts the program where it is installed.
has -rw-r--r-- /usr/lib/systemd/system/velquist-service.service
grep -q "^ExecStart=$program_folder/velquist-service " \
    "$root/usr/lib/systemd/system/velquist-service.service" 2>/dev/null ||
    fail "the service's unit does not start $program_folder/velquist-service"
has -rw-r--r-- /usr/share/doc/velquist/examples/velquist-service.cfg
# Without the marker an installed copy run by root would update itself over the package.
if [ -n "$marker" ]; then
    has -rw-r--r-- "$program_folder/$marker"
else
    fail "the build knows no package marker name"
fi
has lrwxrwxrwx /usr/bin/velquist ../lib/velquist/velquist
has lrwxrwxrwx /usr/bin/Morvane ../lib/velquist/Morvane

# Every skin image the build painted, and nothing of the build's own.
for folder in skin 360_skin; do
    [ -d "$build/app/$folder" ] || { fail "the build has no $folder folder"; continue; }
    while IFS= read -r image; do
        has -rw-r--r-- "$program_folder/$folder/$image"
    done < <(cd "$build/app/$folder" && find . -type f ! -name .generated -printf '%P\n')
done
grep -q '\.generated' <<<"$listing" && fail "the build's stamp file is installed"

has -rw-r--r-- "/usr/share/applications/$app_id.desktop"
# The menu entry starts the command on the PATH and names the icon installed below.
entry=$root/usr/share/applications/$app_id.desktop
grep -qx "Exec=Morvane" "$entry" 2>/dev/null || fail "the menu entry does not start Morvane"
grep -qx "Icon=$app_id" "$entry" 2>/dev/null || fail "the menu entry does not name the icon $app_id"
has -rw-r--r-- "/usr/share/metainfo/$app_id.metainfo.xml"
has -rw-r--r-- /usr/share/man/man1/velquist.1.gz
has -rw-r--r-- /usr/share/man/man1/Morvane.1.gz
has -rw-r--r-- /usr/share/bash-completion/completions/velquist
has -rw-r--r-- /usr/share/doc/velquist/copyright
has -rw-r--r-- /usr/share/doc/velquist/changelog.gz
for size in 16 24 32 48 64 128 256; do
    icon=/usr/share/icons/hicolor/${size}x${size}/apps/$app_id.png
    has -rw-r--r-- "$icon"
    if [ -f "$root$icon" ] && command -v file >/dev/null; then
        file "$root$icon" | grep -q "PNG image data, $size x $size," ||
            fail "$icon is not a $size x $size PNG: $(file -b "$root$icon")"
    fi
done
has -rw-r--r-- "/usr/share/icons/hicolor/scalable/apps/$app_id.svg"

# Nothing outside /usr, no folder writable by others than root.
outside=$(grep -v ' /usr\(/\|$\)' <<<"$listing")
[ -z "$outside" ] || fail "entries outside /usr: $outside"
writable=$(grep -E '^d(....w|.......w)' <<<"$listing")
[ -z "$writable" ] || fail "folders writable by group or others: $writable"

# The window's man page is its own help, under the package's version.
if [ -f "$root/usr/share/man/man1/Morvane.1.gz" ]; then
    page=$(gzip -dc "$root/usr/share/man/man1/Morvane.1.gz") || fail "Morvane.1.gz is not gzip"
    grep -q "^\.TH MORVANE \"1\" .*\"Morvane $version\"" <<<"$page" ||
        fail "the window's man page is not Morvane(1) of $version: $(grep '^\.TH' <<<"$page")"
    grep -qF 'data\-dir' <<<"$page" || fail "the window's man page has no --data-dir"
fi
# The changelog's newest entry is this version.
if [ -f "$root/usr/share/doc/velquist/changelog.gz" ]; then
    first=$(gzip -dc "$root/usr/share/doc/velquist/changelog.gz" | head -n 1)
    [[ "$first" == "velquist ($version) "* ]] ||
        fail "the changelog does not start with velquist ($version): $first"
fi

# The man page is the program's own help: every command, under the package's version.
if [ -f "$root/usr/share/man/man1/velquist.1.gz" ]; then
    page=$(gzip -dc "$root/usr/share/man/man1/velquist.1.gz") || fail "the man page is not gzip"
    grep -q "^\.TH VELQUIST \"1\" .*\"velquist $version\"" <<<"$page" ||
        fail "the man page's title line is not velquist(1) of $version: $(grep '^\.TH' <<<"$page")"
    # help2man makes each line of the help's command list an item starting with the command.
    for command in sites keywords tree settings query import export login feedback history \
                   update proxies schedule notify; do
        grep -qE "^$command( |$)" <<<"$page" || fail "the man page has no item for $command"
    done
fi

# The commands on the PATH start the programs of the program folder.
for program in velquist Morvane; do
    if [ -x "$root/usr/bin/$program" ]; then
        answer=$("$root/usr/bin/$program" --version 2>&1)
        [ "$answer" = "$program $version" ] ||
            fail "/usr/bin/$program --version says '$answer', not '$program $version'"
    fi
done

# The menu entry, icon and metainfo as the software centres read them from the tree.
if command -v appstreamcli >/dev/null; then
    appstreamcli validate-tree --no-net "$root/usr" >"$work/validate.log" 2>&1 ||
        fail "appstreamcli validate-tree: $(cat "$work/validate.log")"
fi

if [ $failures -ne 0 ]; then
    echo "$failures problem(s) in the $mode layout"
    exit 1
fi
echo "ok: the $mode layout holds $(wc -l <<<"$listing") entries"
