# Sourced by the tests of the .deb. find_package_file BUILD_DIR VERSION sets `deb` to the package
# scripts/package.sh left in BUILD_DIR/package; without dpkg-deb or a package the test is
# skipped (exit 77), since the tests never build it.
find_package_file() {
    command -v dpkg-deb >/dev/null || { echo "dpkg-deb is not installed"; exit 77; }
    shopt -s nullglob
    local debs=("$1"/package/velquist_"$2"_*.deb)
    shopt -u nullglob
    if [ ${#debs[@]} -eq 0 ]; then
        echo "no package in $1/package (scripts/package.sh builds one)"
        exit 77
    fi
    deb=${debs[0]}
    echo "package: $deb"
}
