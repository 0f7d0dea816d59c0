#!/usr/bin/env bash
# Checks what we ship, from a build of the `package` preset:
#   - the Debian packages: lintian accepts them (no error, no warning), each
#     holds what it should and depends on what it should;
#   - unpacked into a scratch root, a client builds against them with
#     find_package and with pkg-config and runs, and so does the tool;
#     Debian's python3 imports the Python module from it;
#   - vexo::encode, built by a client against them (bench/consumer), stays
#     within a generous ratio of the hand-written writer;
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
# The version and the architecture as the build gave them, not as written here.
cpack_value() { sed -n "s/^set($1 \"\(.*\)\")$/\1/p" "$build/CPackConfig.cmake"; }
version="$(cpack_value CPACK_PACKAGE_VERSION)-$(cpack_value CPACK_DEBIAN_PACKAGE_RELEASE)"
arch=$(dpkg --print-architecture)
[ "$version" != "-" ] || { echo "no version in $build/CPackConfig.cmake"; exit 1; }
major_minor_patch=$(cpack_value CPACK_PACKAGE_VERSION | tr . -)
soname_version=$(cpack_value CPACK_PACKAGE_VERSION | tr . _)
debs=()
for package in "libvexo-$major_minor_patch" "libencbase-$major_minor_patch" \
    "libencwire-$major_minor_patch" "libencwire-client-$major_minor_patch" \
    "libencwire-tls-$major_minor_patch" "libencwire-server-$major_minor_patch" \
    libencwire-dev encwire-tools python3-encwire; do
    deb="$build/${package}_${version}_${arch}.deb"
    [ -f "$deb" ] || { echo "missing package $package"; exit 1; }
    debs+=("$deb")
    echo "  $(basename "$deb"): $(dpkg-deb -f "$deb" Depends)"
done

echo "lintian:"
# Fails on an error or a warning, and on a lintian that could not run.
if ! lintian --fail-on error,warning --tag-display-limit 0 "${debs[@]}" >"$scratch/lintian.log" 2>&1 ||
    grep -E '^[EW]: ' "$scratch/lintian.log"; then
    cat "$scratch/lintian.log"
    echo "lintian reported errors or warnings, or failed"
    exit 1
fi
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
for library in vexo encbase encwire encwire_client encwire_tls encwire_server; do
    package="lib${library//_/-}-${major_minor_patch}"  # no underscore in a package name
    deb="$build/${package}_${version}_${arch}.deb"
    has "$deb" "usr/lib/$multiarch/lib${library}_${soname_version}.so"
    has "$deb" "usr/share/doc/${package}/copyright"
    has "$deb" "usr/share/doc/${package}/changelog.Debian.gz"
    listing=$(contents "$deb")
    [ "$(grep -c '\.so$' <<<"$listing")" -eq 1 ] || fail "$deb holds more than its library"
    [ "$(control "$deb" triggers)" = "activate-noawait ldconfig" ] ||
        fail "$deb lacks the ldconfig trigger"
    members=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t)
    if grep -qE '^\./post(inst|rm)$' <<<"$members"; then
        fail "$deb has maintainer scripts"
    fi
    symbols=$(control "$deb" symbols)
    [ "${symbols%%$'\n'*}" = "lib${library}_${soname_version}.so ${package} #MINVER#" ] ||
        fail "$deb: bad symbols file"
done
dev="$build/libencwire-dev_${version}_${arch}.deb"
for file in usr/include/encwire/encwire.hpp usr/include/encwire/json.hpp usr/include/vexo/codec.hpp \
    usr/include/encwire/server.hpp usr/include/encwire/server_export.hpp \
    usr/include/encwire/client.hpp usr/include/encwire/client_export.hpp \
    usr/include/encwire/tls_client.hpp usr/include/encwire/tls_export.hpp \
    usr/include/encbase/export.hpp "usr/lib/$multiarch/cmake/encwire/encwireConfig.cmake" \
    "usr/lib/$multiarch/pkgconfig/encwire.pc" usr/bin/encwire-schema \
    usr/share/man/man1/encwire-schema.1.gz usr/share/encwire/schema/encwire.schema.json \
    usr/share/encwire/schema/encwire.json-schema.json usr/share/encwire/schema/schema.md; do
    has "$dev" "$file"
done
depends=$(dpkg-deb -f "$dev" Depends)
for wanted in "libvexo-$major_minor_patch (= $version)" "libencbase-$major_minor_patch (= $version)" \
    "libencwire-$major_minor_patch (= $version)" "libencwire-server-$major_minor_patch (= $version)" \
    "libencwire-tls-$major_minor_patch (= $version)" "libencwire-client-$major_minor_patch (= $version)"; do
    grep -qF "$wanted" <<<"$depends" || fail "libencwire-dev does not depend on $wanted"
done
[ "$(dpkg-deb -f "$dev" Suggests)" = "nlohmann-json3-dev" ] || fail "libencwire-dev: Suggests"
tools="$build/encwire-tools_${version}_${arch}.deb"
has "$tools" usr/bin/encwire
has "$tools" usr/share/man/man1/encwire.1.gz
has "$tools" "usr/lib/$multiarch/wireshark/plugins/encwire.lua"
has "$tools" usr/lib/systemd/system/encwire.socket
has "$tools" usr/lib/systemd/system/encwire.service
python_deb="$build/python3-encwire_${version}_${arch}.deb"
dist_packages=usr/lib/python3/dist-packages
for file in encwire/__init__.py encwire/_encwire.pyi encwire/py.typed \
    "encwire/_encwire$(/usr/bin/python3 -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))')" \
    usr/share/doc/python3-encwire/copyright; do
    case "$file" in usr/*) has "$python_deb" "$file" ;; *) has "$python_deb" "$dist_packages/$file" ;; esac
done
depends=$(dpkg-deb -f "$python_deb" Depends)
for wanted in "libencwire-$major_minor_patch (= $version)" \
    "libencwire-client-$major_minor_patch (= $version)" \
    "libencwire-tls-$major_minor_patch (= $version)" "python3 (>= "; do
    grep -qF "$wanted" <<<"$depends" || fail "python3-encwire does not depend on $wanted"
done

for deb in "${debs[@]}"; do
    dpkg-deb -x "$deb" "$root"
done
libdir="$root/usr/lib/$multiarch"
echo "the dissector, as Wireshark loads it from the package:"
# An empty request to port 11265, as text2pcap builds a segment.
printf 'I 000000 00 00 00 00\n' |
    text2pcap -q -D -4 127.0.0.1,127.0.0.2 -T 40000,11265 - "$scratch/request.pcap" >/dev/null 2>&1
dissected=$(tshark -X "lua_script:$libdir/wireshark/plugins/encwire.lua" -r "$scratch/request.pcap" \
    2>/dev/null)
grep -q "encwire.*request" <<<"$dissected" || fail "tshark does not load the packaged dissector"
echo "  loaded"

echo "the systemd units, as systemd reads them from the package:"
# systemd-analyze resolves every unit and command inside --root: the
# packaged tool is there, the system's targets and kill(1) are copied in.
mkdir -p "$root/bin" "$root/lib/systemd/system"
cp /bin/kill "$root/bin/kill"
for unit in /lib/systemd/system/*.target /lib/systemd/system/*.slice; do
    cp -L "$unit" "$root/lib/systemd/system/" 2>/dev/null || true
done
systemd-analyze verify --man=no --root="$root" encwire.socket encwire.service ||
    fail "systemd-analyze verify rejects the units"
echo "  verified"
exposure=$(systemd-analyze security --offline=true --root="$root" encwire.service 2>&1 |
    sed -n 's/.*Overall exposure level for encwire.service: //p')
[ -n "$exposure" ] || fail "systemd-analyze security gave no score"
echo "  systemd-analyze security: $exposure"
# 0 is the best, 10 the worst; the sandbox keeps it low, and a unit edit
# that drops part of it shows here.
awk -v score="${exposure%% *}" 'BEGIN { exit !(score + 0 <= 2.0) }' ||
    fail "the service's exposure $exposure is above 2.0"

echo "client with find_package(encwire), from the unpacked packages:"
cmake -S "$here/consumer" -B "$scratch/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$root/usr" >/dev/null
cmake --build "$scratch/consumer" >/dev/null
LD_LIBRARY_PATH="$libdir" "$scratch/consumer/consumer"

echo "client with pkg-config:"
flags=$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs encwire encwire_server)
echo "  pkg-config --cflags --libs encwire encwire_server: $flags"
# shellcheck disable=SC2086
c++ -std=c++17 "$here/consumer/main.cpp" -o "$scratch/consumer-pc" $flags
LD_LIBRARY_PATH="$libdir" "$scratch/consumer-pc"

echo "vexo::encode as a client builds it (-O2 against the packages), beside the hand-written writer:"
LD_LIBRARY_PATH="$libdir" bash "$here/../../bench/consumer/run.sh" "$root/usr" "$scratch/consumer-bench"

echo "the schema documents, as the packaged encwire-schema writes them:"
for pair in json:schema json-schema:json-schema; do
    format=${pair%%:*}
    LD_LIBRARY_PATH="$libdir" "$root/usr/bin/encwire-schema" --format "$format" |
        cmp -s - "$root/usr/share/encwire/schema/encwire.${pair#*:}.json" ||
        fail "encwire-schema --format $format differs from the packaged document"
done
echo "  encwire.schema.json, encwire.json-schema.json"

echo "the tool:"
echo '{"profile": "MAIN10"}' | LD_LIBRARY_PATH="$libdir" "$root/usr/bin/encwire" encode --hex \
    session-params | sed 's/^/  /'

echo "the Python module, imported by Debian's python3 from the package:"
PYTHONPATH="$root/$dist_packages" LD_LIBRARY_PATH="$libdir" /usr/bin/python3 -c '
import sys, encwire
assert encwire.__file__.startswith(sys.argv[1]), encwire.__file__
params = encwire.SessionParams(profile=encwire.Profile.MAIN10, opt_u32_1=4000)
assert encwire.decode(encwire.encode(params), encwire.SessionParams) == params
print("  " + encwire.encode(params).hex())
' "$root"

tgz=$(ls "$build"/encwire-*.tar.gz)
listing=$(tar -tzf "$tgz")
grep -q "lib.*/libencwire_${soname_version}\\.so\$" <<<"$listing" || fail "the .tar.gz lacks libencwire"
echo "  $(basename "$tgz")"
echo "package check: passed"
