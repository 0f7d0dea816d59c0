#!/usr/bin/env bash
# Checks what we ship, from a build of the `package` preset:
#   - the Debian packages: lintian accepts them (no error, no warning), each
#     holds what it should and depends on what it should;
#   - unpacked into a scratch root, a client builds against them with
#     find_package and with pkg-config and runs, and so does the tool;
#   - the tarball holds the libraries.
#   tests/package/check.sh PACKAGE_BUILD_DIR
set -euo pipefail

build=$(realpath "${1:?usage: check.sh PACKAGE_BUILD_DIR}")
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
root="$scratch/root"
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)

echo "packages:"
(cd "$build" && rm -f ./*.deb ./*.tar.gz && cpack -G DEB >/dev/null && cpack -G TGZ >/dev/null)
version=1.0.0-1
debs=()
for package in libvexo-1-0-0 libencbase-1-0-0 libencwire-1-0-0 libencwire-dev encwire-tools; do
    deb="$build/${package}_${version}_amd64.deb"
    [ -f "$deb" ] || { echo "missing package $package"; exit 1; }
    debs+=("$deb")
    echo "  $(basename "$deb"): $(dpkg-deb -f "$deb" Depends)"
done

echo "lintian:"
# Its exit status says nothing of warnings: read what it reports.
lintian --tag-display-limit 0 "${debs[@]}" >"$scratch/lintian.log" 2>&1 || true
if grep -E '^[EW]: ' "$scratch/lintian.log"; then
    echo "lintian reported errors or warnings"
    exit 1
fi
grep -qE '^(N|I|P|E|W): |running' "$scratch/lintian.log" || [ ! -s "$scratch/lintian.log" ] ||
    { cat "$scratch/lintian.log"; echo "lintian did not run"; exit 1; }
echo "  no error, no warning"

fail() { echo "$*"; exit 1; }
# Listings are taken whole before they are searched: grep -q stopping early
# would break the pipe, and pipefail would report that.
contents() { dpkg-deb -c "$1" | awk '{print $6}'; }
control() { dpkg-deb --ctrl-tarfile "$1" | tar -xO "./$2" 2>/dev/null || true; }
has() {
    local listing
    listing=$(contents "$1")
    grep -qx "./$2" <<<"$listing" || fail "$(basename "$1") lacks $2"
}
for library in vexo encbase encwire; do
    deb="$build/lib${library}-1-0-0_${version}_amd64.deb"
    has "$deb" "usr/lib/$multiarch/lib${library}_1_0_0.so"
    has "$deb" "usr/share/doc/lib${library}-1-0-0/copyright"
    has "$deb" "usr/share/doc/lib${library}-1-0-0/changelog.Debian.gz"
    listing=$(contents "$deb")
    [ "$(grep -c '\.so$' <<<"$listing")" -eq 1 ] || fail "$deb holds more than its library"
    [ "$(control "$deb" triggers)" = "activate-noawait ldconfig" ] ||
        fail "$deb lacks the ldconfig trigger"
    members=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t)
    if grep -qE '^\./post(inst|rm)$' <<<"$members"; then
        fail "$deb has maintainer scripts"
    fi
    symbols=$(control "$deb" symbols)
    [ "${symbols%%$'\n'*}" = "lib${library}_1_0_0.so lib${library}-1-0-0 #MINVER#" ] ||
        fail "$deb: bad symbols file"
done
dev="$build/libencwire-dev_${version}_amd64.deb"
for file in usr/include/encwire/encwire.hpp usr/include/encwire/json.hpp usr/include/vexo/codec.hpp \
    usr/include/encbase/export.hpp "usr/lib/$multiarch/cmake/encwire/encwireConfig.cmake" \
    "usr/lib/$multiarch/pkgconfig/encwire.pc"; do
    has "$dev" "$file"
done
depends=$(dpkg-deb -f "$dev" Depends)
for wanted in "libvexo-1-0-0 (= $version)" "libencbase-1-0-0 (= $version)" "libencwire-1-0-0 (= $version)"; do
    grep -qF "$wanted" <<<"$depends" || fail "libencwire-dev does not depend on $wanted"
done
[ "$(dpkg-deb -f "$dev" Suggests)" = "nlohmann-json3-dev" ] || fail "libencwire-dev: Suggests"
tools="$build/encwire-tools_${version}_amd64.deb"
has "$tools" usr/bin/encwire
has "$tools" usr/share/man/man1/encwire.1.gz

for deb in "${debs[@]}"; do
    dpkg-deb -x "$deb" "$root"
done
libdir="$root/usr/lib/$multiarch"
echo "client with find_package(encwire), from the unpacked packages:"
cmake -S "$here/consumer" -B "$scratch/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$root/usr" >/dev/null
cmake --build "$scratch/consumer" >/dev/null
LD_LIBRARY_PATH="$libdir" "$scratch/consumer/consumer"

echo "client with pkg-config:"
flags=$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs encwire)
echo "  pkg-config --cflags --libs encwire: $flags"
# shellcheck disable=SC2086
c++ -std=c++17 "$here/consumer/main.cpp" -o "$scratch/consumer-pc" $flags
LD_LIBRARY_PATH="$libdir" "$scratch/consumer-pc"

echo "the tool:"
echo '{"profile": "MAIN10"}' | LD_LIBRARY_PATH="$libdir" "$root/usr/bin/encwire" encode --hex \
    session-params | sed 's/^/  /'

tgz=$(ls "$build"/encwire-*.tar.gz)
listing=$(tar -tzf "$tgz")
grep -q 'lib.*/libencwire_1_0_0\.so$' <<<"$listing" || fail "the .tar.gz lacks libencwire"
echo "  $(basename "$tgz")"
echo "package check: passed"
