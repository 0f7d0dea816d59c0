#!/usr/bin/env bash
# scripts/bump-version.sh on a copy of the source tree: malformed and lower
# versions refused with the tree untouched; 9.9.9 taken, a second run a
# no-op; no spelling of the old version left outside CHANGELOG.md and abi/;
# and a configure of the copy deriving every versioned name from 9.9.9.
# The current version itself is taken and changes nothing.
#   tests/version/bump_test.sh SOURCE_DIR WORK_DIR CMAKE CXX_COMPILER NINJA
set -euo pipefail

source_dir=$(realpath "${1:?usage: bump_test.sh SOURCE_DIR WORK_DIR CMAKE CXX_COMPILER NINJA}")
work=${2:?}
cmake=${3:?}
cxx=${4:?}
ninja=${5:?}
tree="$work/tree"
build="$work/build"
rm -rf "$work"
mkdir -p "$tree"
# The sources as they are, without the builds or git's own folder.
tar -C "$source_dir" --exclude=./build --exclude=./out --exclude=./.git --exclude=./.cache -c . |
    tar -C "$tree" -x

fail() {
    echo "FAIL: $*"
    exit 1
}
checksum() { (cd "$tree" && find . -type f -print0 | sort -z | xargs -0 sha256sum | sha256sum); }
old=$(sed -n '/^project(/,/)/s/^ *VERSION \([0-9][0-9.]*\)$/\1/p' "$tree/CMakeLists.txt")
[ -n "$old" ] || fail "no version in project()"
bump() { bash "$tree/scripts/bump-version.sh" "$@"; }

before=$(checksum)
for refused in "" 9.9 9.9.9.9 v9.9.9 09.9.9 9.9.x "9.9.9 " 0.0.1; do
    if output=$(bump "$refused" 2>&1); then
        fail "bump-version.sh took '$refused': $output"
    fi
    [ "$(checksum)" = "$before" ] || fail "refusing '$refused' changed the tree"
    echo "refused '$refused': $output"
done
bump "$old" >/dev/null
[ "$(checksum)" = "$before" ] || fail "bumping to the current version $old changed the tree"

bump 9.9.9
after=$(checksum)
bump 9.9.9 >/dev/null
[ "$(checksum)" = "$after" ] || fail "a second run with the same version changed the tree"

# The old version, in each spelling, is in no file the bump should have
# moved; CHANGELOG.md and the ABI baselines keep their history.
underscored=${old//./_}
dashed=${old//./-}
if left=$(grep -rInF -e "$old" -e "$underscored" -e "$dashed" "$tree" \
    --exclude=CHANGELOG.md --exclude-dir=abi); then
    fail "the old version $old is still written here:"$'\n'"$left"
fi
grep -q '^## 9\.9\.9 - unreleased$' "$tree/CHANGELOG.md" || fail "CHANGELOG.md has no 9.9.9 section"
[ "$(grep -c '^## 9\.9\.9 ' "$tree/CHANGELOG.md")" -eq 1 ] || fail "CHANGELOG.md: 9.9.9 twice"
newest=$(awk '/^## / { n++ } n == 1' "$tree/CHANGELOG.md")
if grep -nF -e "$old" -e "${old//./_}" -e "${old//./-}" <<<"$newest"; then
    fail "CHANGELOG.md's 9.9.9 section names the old version $old"
fi
# file | a name it shows, moved
shown=(
    "README.md|libencwire_9_9_9.so"
    "README.md|libencwire-tls-9-9-9"
    "README.md|find_package(encwire 9.9 "
    "ARCHITECTURE.md|lib<name>_9_9_9.so"
    "docs/releases.md|libencwire-client-9-9-9"
    "docs/tls.md|libencwire-tls-9-9-9"
)
for row in "${shown[@]}"; do
    grep -qF "${row#*|}" "$tree/${row%%|*}" || fail "${row%%|*} does not name ${row#*|}"
done

echo "configure of the bumped copy:"
"$cmake" -S "$tree" -B "$build" -G Ninja -DCMAKE_MAKE_PROGRAM="$ninja" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=Release \
    -DENCWIRE_BUILD_TESTS=OFF -DENCWIRE_BUILD_EXAMPLES=OFF -DENCWIRE_BUILD_TOOLS=OFF \
    -DENCWIRE_BUILD_BENCHMARKS=OFF -DENCWIRE_BUILD_PYTHON=OFF -DENCWIRE_DEBIAN_FILES=ON >/dev/null
targets=$("$ninja" -C "$build" -t targets all)
# file | what it must hold
checks=(
    "build.ninja|vexo/libvexo_9_9_9.so"
    "build.ninja|client/libencwire_client_9_9_9.so"
    "build.ninja|server/libencwire_server_9_9_9.so"
    "build.ninja|tls/libencwire_tls_9_9_9.so"
    "packaging/libencwire-9-9-9/changelog.Debian.gz|libencwire-9-9-9 (9.9.9-1) UNRELEASED; urgency=medium"
    "packaging/lintian/libencwire-server-9-9-9|libencwire-server-9-9-9: shared-library-lacks-version"
    "packaging/lintian/libencwire-server-9-9-9|(libencwire_server_9_9_9.so)"
    "CPackConfig.cmake|set(CPACK_PACKAGE_VERSION \"9.9.9\")"
    "CPackConfig.cmake|set(CPACK_DEBIAN_ENCWIRE_TLS_PACKAGE_NAME \"libencwire-tls-9-9-9\")"
    "pkgconfig/encwire.pc|Version: 9.9.9"
    "pkgconfig/encwire.pc|-lencwire_9_9_9"
    "server/private/server_build_info.hpp|\"9.9.9\""
    "encwireConfigVersion.cmake|set(PACKAGE_VERSION \"9.9.9\")"
    "packaging/encwire.1.gz|\"encwire 9.9.9\""
)
for check in "${checks[@]}"; do
    file=${check%%|*}
    wanted=${check#*|}
    if [ "$file" = build.ninja ]; then
        grep -qF "$wanted" <<<"$targets" || fail "no target builds $wanted"
    else
        grep -qF "$wanted" <<<"$(zcat -f "$build/$file")" || fail "$file does not hold: $wanted"
    fi
done
# A Debian entry per section of CHANGELOG.md, the newest first.
debian=$(zcat "$build/packaging/libencwire-9-9-9/changelog.Debian.gz")
[ "$(grep -c '^libencwire-9-9-9 (' <<<"$debian")" -eq "$(grep -c '^## ' "$tree/CHANGELOG.md")" ] ||
    fail "the Debian changelog's entries are not CHANGELOG.md's sections:"$'\n'"$debian"
echo "the bump to 9.9.9 moved every name"
