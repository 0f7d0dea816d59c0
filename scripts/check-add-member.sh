#!/usr/bin/env bash
# Adds an optional member to session_params_t, at the request's next
# version, in a scratch copy of this tree by ARCHITECTURE.md's recipe
# ("Adding a member") and nothing else: the person's three edits (the
# struct and its list, a golden row, the release notes), then the commands.
# It builds what the member reaches, runs those tests, and shows this tree's
# build and the new one reading each other's requests and replies both ways.
#   scripts/check-add-member.sh OLD_BUILD [WORK_DIR]
# OLD_BUILD is a build of this tree as it stands (the ci preset's, with its
# tools/encwire). WORK_DIR keeps the copy, its build and the logs; without
# it they go to a temporary folder, removed at the end. A compiler cache
# (ccache, when installed) keeps a second run to a few minutes.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
old_build=$(realpath "${1:?usage: check-add-member.sh OLD_BUILD [WORK_DIR]}")
old_tool=$old_build/tools/encwire
[ -x "$old_tool" ] || { echo "check-add-member: no $old_tool: build this tree first" >&2; exit 2; }
if [ -n "${2:-}" ]; then
    work=$(realpath -m "$2")
    mkdir -p "$work"
else
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
fi
src=$work/src
build=$work/build
started=$SECONDS
step() { printf '\n--- %s (%d s)\n' "$*" $((SECONDS - started)); }
fail() {
    echo "check-add-member: $*" >&2
    exit 1
}

name=opt_probe_u32
old_version=$("$old_tool" --version |
    sed -n 's/^  session request: type 1, version \([0-9]*\),.*/\1/p')
[ -n "$old_version" ] || fail "$old_tool --version names no session request version"
version=$((old_version + 1))

step "a copy of the tree (as it is, uncommitted changes included) in $src"
rm -rf "$src"
mkdir -p "$src"
(cd "$root" && git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' file; do [ -e "$file" ] && printf '%s\0' "$file"; done |
    tar --null -T - -cf -) | tar -xf - -C "$src"
grep -q "$name" "$src/encwire/encwire.hpp" && fail "session_params_t has a $name already"
# What the edits and commands below change, against this.
rm -rf "$work/before"
cp -r "$src" "$work/before"

step "the person's edits: 1. encwire/encwire.hpp, the struct and its list"
header=$src/encwire/encwire.hpp
# The member after the struct's last data member, its entry after the
# list's last entry, with the version that adds it.
awk -v member="    std::optional<std::uint32_t> $name;" \
    -v entry="member(\"$name\", \&m::$name, $version)" '
    /^struct session_params_t \{$/ { in_struct = 1 }
    in_struct && /^    [A-Za-z_:<>0-9, ]+ [a-z_0-9]+( = [^;]+)?;$/ { last = NR }
    in_struct && /^};$/ { in_struct = 0 }
    /^struct member_list_t<encwire::session_params_t> \{$/ { in_list = 1 }
    in_list && /\)\);$/ { sub(/\)\);$/, "), " entry ");"); in_list = 0; listed = 1 }
    { lines[NR] = $0 }
    END {
        if (!last || !listed) exit 1
        for (i = 1; i <= NR; i++) { print lines[i]; if (i == last) print member }
    }' "$header" >"$header.new" || fail "the struct or its list was not found in $header"
mv "$header.new" "$header"

step "the commands: the version"
release=$(cat "$src/abi/RELEASE")
current=$(sed -n '/^project(/,/)/s/^ *VERSION \([0-9][0-9.]*\)$/\1/p' "$src/CMakeLists.txt")
if [ "$current" = "$release" ]; then
    # The struct's size changed: a new major version.
    next="$((${current%%.*} + 1)).0.0"
else
    next=$current  # moved since the release: it only makes sure of the changelog's section
fi
echo "version $current, last release $release: scripts/bump-version.sh $next"
bash "$src/scripts/bump-version.sh" "$next"

step "the person's edits: 3. CHANGELOG.md, the release notes"
changelog=$src/CHANGELOG.md
item="- \`session_params_t::$name\`, an optional setting, in version $version
  of the session request."
awk -v item="$item" '
    !done && /^## .* - unreleased$/ { in_section = 1; print; next }
    in_section && /^### Added$/ { print; getline; print; print item; done = 1; in_section = 0; next }
    in_section && /^(## |### )/ { print "### Added"; print ""; print item; print ""; done = 1; in_section = 0 }
    { print }
    END { if (!done) exit 1 }' "$changelog" >"$changelog.new" ||
    fail "no unreleased section in $changelog"
mv "$changelog.new" "$changelog"

step "configure and build the tool"
if command -v ccache >/dev/null; then
    export CMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER:-ccache}
    export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}
fi
# Paths relative to the folder that holds the copy and its build (the
# build's generated headers are outside the copy), so that a copy made
# elsewhere, as by another clone, hits the cache.
export CCACHE_BASEDIR=$work CCACHE_NOHASHDIR=1
(cd "$src" && cmake --preset ci -B "$build" >"$work/configure.log") ||
    { cat "$work/configure.log"; fail "the copy does not configure"; }
jobs=${ENCWIRE_JOBS:-2}
cmake --build "$build" -j "$jobs" --target encwire-tool >"$work/build.log" 2>&1 ||
    { tail -40 "$work/build.log"; fail "the tool does not build"; }
new_tool=$build/tools/encwire
fingerprint=$("$new_tool" --version |
    sed -n "s/^  session request: type 1, version $version, fingerprint \(0x[0-9a-f]*\)$/\1/p")
[ -n "$fingerprint" ] || fail "the new tool writes no version $version: $("$new_tool" --version)"
echo "the session request: version $version, fingerprint $fingerprint"

step "the person's edits: 2. tests/encwire/wire_test.cpp, a golden row"
# The member's bytes at its default and set, its version's fingerprint (the
# test names it when it is missing), and the mapping's tuple one type longer.
golden=$src/tests/encwire/wire_test.cpp
awk -v row="    {\"$name\", {0}, {1, 0x74, 0x73, 0x72, 0x71}, [](session_params_t& p) { p.$name = 0x71727374; }}," \
    -v print_row="        {\"session request\", $version, $fingerprint}," '
    /^golden_member_t const session_golden\[\] = \{$/ { in_rows = 1 }
    in_rows && /^};$/ { print row; in_rows = 0; rows = 1 }
    /^        \{"session request", [0-9]+, 0x[0-9a-f]+\},$/ { pinned = NR }
    pinned && NR == pinned + 1 && !printed { print print_row; printed = 1 }
    /^\/\/ The tuple of the session.s mapping/ { in_tuple = 1 }
    in_tuple && />>\);$/ { sub(/>>\);$/, ", std::optional<std::uint32_t>>>);"); in_tuple = 0; tupled = 1 }
    { print }
    END { if (!rows || !printed || !tupled) exit 1 }' "$golden" >"$golden.new" ||
    fail "the golden rows, the pinned fingerprints or the tuple were not found in $golden"
mv "$golden.new" "$golden"
if command -v clang-format >/dev/null; then
    clang-format -i "$header" "$golden"
fi

step "build what the member reaches: libraries, tests, Python module, dissector, schemas"
cmake --build "$build" -j "$jobs" --target encwire_tls encwire_tests encwire_json_tests \
    encwire_tool_tests encwire_client_service_tests encwire-python encwire-dissector \
    encwire-schema-documents \
    >>"$work/build.log" 2>&1 || { tail -40 "$work/build.log"; fail "the copy does not build"; }

step "the commands: the exported names, the ABI baselines (as the release writes them)"
cmake --build "$build" --target refresh-exports >>"$work/build.log" 2>&1 ||
    { tail -20 "$work/build.log"; fail "refresh-exports failed"; }
cmake --build "$build" --target abi-baselines >>"$work/build.log" 2>&1 ||
    { tail -20 "$work/build.log"; fail "abi-baselines failed"; }

step "the files changed, by hand and by the commands"
changed=()
while IFS= read -r -d '' file; do
    cmp -s "$work/before/$file" "$src/$file" || changed+=("$file")
done < <(cd "$work/before" && find . -type f -printf '%P\0' | sort -z)
printf '  %s\n' "${changed[@]}"
by_hand=(CHANGELOG.md encwire/encwire.hpp tests/encwire/wire_test.cpp)
for file in "${by_hand[@]}"; do
    printf '%s\n' "${changed[@]}" | grep -qx "$file" || fail "the recipe did not edit $file"
done
for file in "${changed[@]}"; do
    case $file in
        CHANGELOG.md | encwire/encwire.hpp | tests/encwire/wire_test.cpp) ;;
        tests/exports/*.txt | abi/*) ;;                    # refresh-exports, abi-baselines
        CMakeLists.txt | README.md | ARCHITECTURE.md | docs/*.md | */CMakeLists.txt) ;;  # bump-version.sh
        *) fail "$file changed, which no step of the recipe edits" ;;
    esac
done

step "the tests the member reaches"
ctest --test-dir "$build" -j "$jobs" --output-on-failure \
    -R '^(session_params|wire|wire_members|protocol|members|json|ostream|tool|client_against_service|alloc|allocation_failure)\.|^python\.module$|^wireshark\.dissector$|\.exports$|\.abi$|^abi\.public_headers$' \
    >"$work/ctest.log" 2>&1 || { grep -E 'Failed|Timeout' "$work/ctest.log" || true;
        tail -60 "$work/ctest.log"; fail "tests failed in the copy"; }
grep -E '^[0-9]+% tests passed' "$work/ctest.log"

step "old and new builds read each other's requests and replies"
# shellcheck source=../tests/support/start_service.sh
. "$root/tests/support/start_service.sh"
session='{"profile": "MAIN10", "common": {"width": 3840}, "opt_u32_1": 4000}'
with_member="{\"profile\": \"MAIN10\", \"common\": {\"width\": 3840}, \"opt_u32_1\": 4000, \"$name\": 7}"
# The frame a client sends, caught by a listener that answers nothing.
catch_request() {  # catch_request TOOL JSON FILE
    rm -f "$3" "$3.port"
    /usr/bin/python3 - "$3" <<'PYTHON' &
import os, socket, sys
with socket.create_server(("127.0.0.1", 0)) as server:
    with open(sys.argv[1] + ".tmp", "w") as port:
        port.write(str(server.getsockname()[1]))
    os.rename(sys.argv[1] + ".tmp", sys.argv[1] + ".port")
    connection, _ = server.accept()
    with connection:
        data = b""
        while len(data) < 4 or len(data) < 4 + int.from_bytes(data[:4], "little"):
            chunk = connection.recv(65536)
            if not chunk:
                break
            data += chunk
    with open(sys.argv[1], "wb") as frame:
        frame.write(data)
PYTHON
    local listener=$! port=
    for _ in $(seq 100); do
        port=$(cat "$3.port" 2>/dev/null || true)
        [ -n "$port" ] && break
        sleep 0.05
    done
    [ -n "$port" ] || fail "the listener did not start"
    # No reply comes: the client's failure is expected.
    "$1" send --to "127.0.0.1:$port" --timeout 5 <<<"$2" >/dev/null 2>&1 || true
    wait "$listener"
}
for pair in "old:$old_tool:new:$new_tool" "new:$new_tool:old:$old_tool"; do
    IFS=: read -r service_name service_tool client_name client_tool <<<"$pair"
    json=$session
    [ "$client_name" = new ] && json=$with_member
    start_service "$service_tool" "$work/listening" || fail "the $service_name service did not start"
    got=$("$client_tool" send --to "127.0.0.1:$service_port" --timeout 10 <<<"$json") ||
        { kill "$service_pid"; fail "the $client_name client and the $service_name service: $got"; }
    # What the service answers depends on the members both know.
    want=$("$service_tool" send --to "127.0.0.1:$service_port" --timeout 10 <<<"$session")
    kill "$service_pid"
    wait "$service_pid" 2>/dev/null || true
    [ "$got" = "$want" ] ||
        fail "the $client_name client got [$got] from the $service_name service, not [$want]"
    echo "  the $client_name client's request, the $service_name service's reply: served"
done
# The requests themselves, as each tool writes and the other reads them:
# the members both know, the new one only where it is known and was sent.
for pair in "new:$new_tool:old:$old_tool" "old:$old_tool:new:$new_tool"; do
    IFS=: read -r writer_name writer_tool reader_name reader_tool <<<"$pair"
    json=$session
    [ "$writer_name" = new ] && json=$with_member
    frame=$work/request-$writer_name.bin
    catch_request "$writer_tool" "$json" "$frame"
    read_back=$("$reader_tool" decode --framed session-params "$frame") ||
        fail "the $reader_name tool does not read the $writer_name tool's request: $read_back"
    if ! grep -q '"opt_u32_1": 4000' <<<"$read_back" || grep -q "\"$name\"" <<<"$read_back"; then
        fail "the $reader_name tool read the $writer_name tool's request as $read_back"
    fi
    echo "  the $writer_name tool's request (version" \
        "$(sed -n 's/^    "version": \([0-9]*\),$/\1/p' <<<"$read_back")) read by the $reader_name tool"
done
"$new_tool" decode --framed session-params "$work/request-new.bin" | grep -q "\"$name\": 7" ||
    fail "the new tool does not read its own $name"
echo "  and the new tool's own request, $name included"

step "done: a member in the 3 files a person edits, the rest by commands"
