#!/usr/bin/env bash
# Installs, from Debian's packages, what a build needs and is missing.
#   install-deps.sh build   the libraries and the encwire tool
#   install-deps.sh test    also the tests (abigail-tools: the ABI checks; tshark: the
#                           Wireshark dissector's), the Python module and its tests
#                           (pybind11, python3-dev, pytest, hypothesis; jsonschema:
#                           the tool's JSON against the schema), the
#                           benchmarks (protobuf and gRPC: the peers), and the fleet's (haproxy,
#                           prometheus: promtool and a real scrape, systemd:
#                           systemd-socket-activate and systemd-analyze, procps: pgrep;
#                           openssl: the TLS tests' certificates)
#   install-deps.sh ci      also sanitizers, fuzzing, static checks, packaging (lintian),
#                           ccache
set -euo pipefail

level=${1:-test}
packages=(cmake ninja-build g++ nlohmann-json3-dev libcli11-dev libasio-dev pkg-config libsystemd-dev
          libssl-dev)
case "$level" in
    build) ;;
    test) packages+=(libgtest-dev libgmock-dev libbenchmark-dev libprotobuf-dev protobuf-compiler
                     libgrpc++-dev protobuf-compiler-grpc abigail-tools
                     tshark pybind11-dev python3-dev python3-pytest python3-hypothesis python3-jsonschema
                     haproxy prometheus systemd procps openssl) ;;
    ci) packages+=(libgtest-dev libgmock-dev libbenchmark-dev libprotobuf-dev protobuf-compiler libgrpc++-dev
                   protobuf-compiler-grpc abigail-tools tshark
                   pybind11-dev python3-dev python3-pytest python3-hypothesis python3-jsonschema
                   haproxy prometheus systemd procps openssl
                   binutils clang libclang-rt-14-dev clang-tidy clang-format pkg-config dpkg-dev
                   file lintian gzip shellcheck lua-check ccache) ;;
    *) echo "usage: $0 [build|test|ci]" >&2; exit 2 ;;
esac

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$package")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
