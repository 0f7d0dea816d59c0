#!/usr/bin/env bash
# Installs a configured build tree into a scratch prefix, builds a client
# against it with find_package and with pkg-config, runs both, then makes the
# Debian and tar packages and checks what the .deb holds.
#   tests/package/check.sh BUILD_DIR
set -euo pipefail

build=$(realpath "${1:?usage: check.sh BUILD_DIR}")
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix="$scratch/prefix"

cmake --install "$build" --prefix "$prefix" >/dev/null
echo "installed into a scratch prefix:"
(cd "$prefix" && find . -type f | sort | sed 's/^/  /')

echo "client with find_package(encwire):"
cmake -S "$here/consumer" -B "$scratch/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$scratch/consumer" >/dev/null
"$scratch/consumer/consumer"

echo "client with pkg-config:"
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
flags=$(pkg-config --cflags --libs encwire)
echo "  pkg-config --cflags --libs encwire: $flags"
# shellcheck disable=SC2086
c++ -std=c++17 "$here/consumer/main.cpp" -o "$scratch/consumer-pc" $flags
LD_LIBRARY_PATH="$prefix/lib" "$scratch/consumer-pc"

echo "packages:"
(cd "$build" && cpack -G DEB >/dev/null && cpack -G TGZ >/dev/null)
deb=$(ls "$build"/libencwire-dev_*.deb)
tgz=$(ls "$build"/libencwire-dev_*.tar.gz)
echo "  $(basename "$deb"), $(basename "$tgz")"
contents=$(dpkg-deb -c "$deb")
for wanted in usr/lib/libencwire_1_0_0.so usr/lib/libvexo_1_0_0.so usr/lib/libencbase_1_0_0.so \
    usr/include/encwire/encwire.hpp usr/include/encwire/export.hpp \
    usr/lib/cmake/encwire/encwireConfig.cmake usr/lib/pkgconfig/encwire.pc; do
    if ! grep -q " \./$wanted\$" <<<"$contents"; then
        echo "the .deb lacks $wanted"
        exit 1
    fi
done
dpkg-deb -f "$deb" Package Version Depends | sed 's/^/  /'
listing=$(tar -tzf "$tgz")
grep -q 'lib/libencwire_1_0_0\.so$' <<<"$listing" || { echo "the .tar.gz lacks libencwire"; exit 1; }
echo "package check: passed"
