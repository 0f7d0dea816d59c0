#!/usr/bin/env bash
# The Wireshark dissector (tools/wireshark/encwire.lua) read by tshark:
#   1. a real capture of `encwire demo` on the loopback interface (dumpcap;
#      needs the right to capture: root, or the wireshark group. Where it is
#      missing the check fails, unless ENCWIRE_SKIP_CAPTURE=1 says to skip
#      this part);
#   2. captures built with text2pcap, a table of cases;
# and in none of them a Lua error. tshark loads this dissector alone, whatever
# is installed: an installed copy (the encwire-tools package puts one in the
# global Lua plugin folder) would be loaded first and refuse this one.
#   tests/wireshark/check.sh ENCWIRE DISSECTOR
set -euo pipefail

tool=$(realpath "${1:?usage: check.sh ENCWIRE DISSECTOR}")
lua=$(realpath "${2:?usage: check.sh ENCWIRE DISSECTOR}")
# shellcheck source=../support/start_service.sh
. "$(dirname "$0")/../support/start_service.sh"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0

# Empty configuration and plugin folders of its own for tshark. Wireshark
# ignores WIRESHARK_PLUGIN_DIR for root, so root runs tshark unprivileged: in
# a user namespace (unshare -U; the files stay readable), or where that is
# refused, as nobody (setpriv), with the scratch files and a copy of the
# dissector readable by all.
mkdir "$scratch/home" "$scratch/config" "$scratch/plugins"
wireshark=(env HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/config"
    WIRESHARK_CONFIG_DIR="$scratch/config" WIRESHARK_PLUGIN_DIR="$scratch/plugins")
if [ "$(id -u)" = 0 ]; then
    if unshare -U true 2>/dev/null; then
        wireshark+=(unshare -U)
    elif setpriv --reuid=65534 --regid=65534 --clear-groups true 2>/dev/null; then
        wireshark+=(setpriv --reuid=65534 --regid=65534 --clear-groups)
        umask 022
        chmod 755 "$scratch"
        cp "$lua" "$scratch/encwire.lua"
        lua=$scratch/encwire.lua
    else
        echo "root, and neither unshare -U nor setpriv works here: tshark would load the" \
             "installed plugins"
        exit 1
    fi
fi
wireshark+=(tshark)

fail() {
    echo "FAILED: $*"
    failures=$((failures + 1))
}

# tshark with the dissector on PORT; its output, with no Lua error in it.
read_capture() {  # read_capture FILE PORT ARGS...
    local file=$1 port=$2
    shift 2
    local out
    out=$("${wireshark[@]}" -X "lua_script:$lua" -r "$file" -d "tcp.port==$port,encwire" "$@" 2>&1)
    if grep -qE "Lua Error|Lua: Error" <<<"$out"; then
        fail "a Lua error reading $file: $(grep -m1 -A1 -E "Lua Error|Lua: Error" <<<"$out")"
    fi
    grep -v "^Running as user" <<<"$out" || true
}

expect() {  # expect WHAT GOT WANTED
    if [ "$2" != "$3" ]; then
        fail "$1: got [$2], expected [$3]"
    else
        echo "  ok: $1"
    fi
}

expect_has() {  # expect_has WHAT TEXT PART
    if ! grep -qF -- "$3" <<<"$2"; then
        fail "$1: [$3] not in [$2]"
    else
        echo "  ok: $1"
    fi
}

fields() {  # fields FILE PORT FILTER FIELD...
    local file=$1 port=$2 filter=$3
    shift 3
    local args=()
    for field in "$@"; do
        args+=(-e "$field")
    done
    read_capture "$file" "$port" -Y "$filter" -T fields -E separator=, -E occurrence=a \
        -E aggregator=";" "${args[@]}"
}

# Every packet's number and Info column.
infos() {  # infos FILE PORT ARGS...
    local file=$1 port=$2
    shift 2
    read_capture "$file" "$port" -T fields -E separator=/s -e frame.number -e _ws.col.Info "$@"
}

echo "tshark's plugins:"
expect "no Lua plugin loaded from any folder, only the dissector given" \
    "$("${wireshark[@]}" -G plugins 2>&1 | grep -i "lua" || true)" ""

echo "a capture of encwire demo:"
if [ "${ENCWIRE_SKIP_CAPTURE:-0}" = 1 ]; then
    echo "  skipped: ENCWIRE_SKIP_CAPTURE=1"
else
    # A port free a moment ago, from the service itself.
    started=0
    start_service "$tool" "$scratch/listening" && started=1
    kill "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
    [ "$started" = 1 ] || { echo "encwire serve did not start"; exit 1; }
    port=$service_port
    capture="$scratch/demo.pcapng"
    dumpcap -q -i lo -f "tcp port $port" -w "$capture" 2>"$scratch/dumpcap.log" &
    dumpcap_pid=$!
    for _ in $(seq 50); do
        grep -q "Capturing on" "$scratch/dumpcap.log" 2>/dev/null && break
        kill -0 "$dumpcap_pid" 2>/dev/null || break
        sleep 0.1
    done
    if ! kill -0 "$dumpcap_pid" 2>/dev/null; then
        cat "$scratch/dumpcap.log"
        echo "dumpcap cannot capture on lo here; run as root or in the wireshark group," \
             "or set ENCWIRE_SKIP_CAPTURE=1 to skip this part"
        exit 1
    fi
    sleep 0.3
    "$tool" demo --port "$port" >"$scratch/demo.log" || { cat "$scratch/demo.log"; fail "the demo"; }
    sleep 0.5
    kill -INT "$dumpcap_pid"
    wait "$dumpcap_pid" || true
    chmod a+r "$capture"

    expect "the request, every member as the demo sent it" \
        "$(fields "$capture" "$port" "encwire.profile == 2" encwire.common.timescale \
            encwire.common.bitrate encwire.common.width encwire.common.height \
            encwire.common.frame_rate_num encwire.common.frame_rate_den encwire.flag \
            encwire.profile encwire.u16_value encwire.opt_flag_1.present encwire.opt_flag_1 \
            encwire.opt_u16_1.present encwire.opt_u32_1.present encwire.opt_u32_1 \
            encwire.opt_u32_6.present)" \
        "90000,5000000,1920,1080,30,1,1,2,30,1,0,0,1,4000,0"
    expect "the profile-7 request flagged" \
        "$(fields "$capture" "$port" "encwire.profile == 7" _ws.expert.message)" \
        "bad encwire::profile_t value 7"
    expect "the headers replies" \
        "$(fields "$capture" "$port" "encwire.status == 0" encwire.header_1 encwire.header_2.length)" \
        "40010c01,8
40010c01,8"
    expect "the rejection reply" \
        "$(fields "$capture" "$port" "encwire.status == 1" encwire.rejection)" \
        "bad encwire::profile_t value 7"
    expect_has "the 1 GiB announcement flagged" \
        "$(fields "$capture" "$port" "encwire.length == 1073741824" _ws.expert.message)" \
        "frame above the protocol's limit"
    expect "a filter selects exactly the SCREEN_CONTENT requests" \
        "$(fields "$capture" "$port" "encwire.profile == 9" encwire.direction encwire.profile)" \
        "request,9"
    expect_has "the Info column reads like the text form" \
        "$(read_capture "$capture" "$port" -Y encwire)" \
        "request MAIN10 1920x1080 30/1 fps"
    expect_has "and for replies" "$(read_capture "$capture" "$port" -Y encwire)" \
        "reply: 3 headers (4, 8, 7 bytes)"
fi

echo "built captures:"
port=11265
request_hex() { "$tool" encode --hex session-params <<<"$1"; }
# A frame around a payload in hex: its length, little-endian, first.
frame_hex() {
    local size=$((${#1} / 2))
    printf '%02x%02x%02x%02x%s' $((size & 255)) $((size >> 8 & 255)) $((size >> 16 & 255)) \
        $((size >> 24 & 255)) "$1"
}
# One TCP segment in text2pcap's form: I from the client, O from the service.
segment() {  # segment I|O HEX
    fold -w32 <<<"$2" | sed 's/../& /g' |
        awk -v dir="$1" '{ printf "%s%06x %s\n", NR == 1 ? dir " " : "", (NR - 1) * 16, $0 }'
}
build() {  # build NAME [CLIENT_PORT SERVER_PORT] < segments
    text2pcap -q -D -4 127.0.0.1,127.0.0.2 -T "${2:-40000},${3:-$port}" - "$scratch/$1.pcap" \
        >/dev/null 2>&1
    echo "$scratch/$1.pcap"
}
text_hex() { printf '%s' "$1" | od -An -tx1 -v | tr -d ' \n'; }

main10=$(frame_hex "$(request_hex '{"profile": "MAIN10", "common": {"width": 3840}}')")
third=$(((${#main10} / 2 / 3) * 2))
split=$( { segment I "${main10:0:$third}"; segment I "${main10:$third:$third}";
           segment I "${main10:$((2 * third))}"; } | build split)
expect "one request split over three segments" \
    "$(fields "$split" "$port" encwire encwire.profile encwire.common.width)" "2,3840"

three=$(segment I "$(frame_hex "$(request_hex '{"profile": "MAIN"}')")$(frame_hex \
    "$(request_hex '{"profile": "SCREEN_CONTENT"}')")$(frame_hex "$(request_hex '{}')")" | build three)
expect "three requests in one segment" "$(fields "$three" "$port" encwire encwire.profile)" "1;9;1"
expect_has "their Info" "$(read_capture "$three" "$port")" \
    "request MAIN 1920x1080 30/1 fps | request SCREEN_CONTENT 1920x1080 30/1 fps"

truncated=$(segment I "$(frame_hex "$(request_hex '{}' | cut -c1-20)")" | build truncated)
expect "a truncated payload, flagged naming the field" \
    "$(fields "$truncated" "$port" encwire _ws.expert.message)" \
    "truncated at common.height: needs 2 bytes, 0 left"

status_2=$( { segment I "$(frame_hex "$(request_hex '{}')")"; segment O "$(frame_hex 02)"; } |
    build status_2)
expect "a reply with status 2" \
    "$(fields "$status_2" "$port" "encwire.direction == \"reply\"" encwire.status _ws.expert.message)" \
    "2,a reply with status 2, not 0 or 1"

zeros=$(printf '%065536d' 0 | sed 's/0/00/g')
limit=$(frame_hex "$zeros")
at_limit=$( { segment I "${limit:0:65536}"; segment I "${limit:65536}"; } | build at_limit)
expect "a frame of exactly 64 KiB is read, not refused" \
    "$(fields "$at_limit" "$port" encwire encwire.length encwire.profile)" "65536,0"
expect_has "and its zero profile flagged" \
    "$(fields "$at_limit" "$port" encwire _ws.expert.message)" "bad encwire::profile_t value 0"

other_port=$(segment I "$main10" | build other 40000 8080)
expect "Decode As on another port" \
    "$(fields "$other_port" 8080 encwire encwire.direction encwire.profile)" "request,2"
expect "no other traffic claimed" \
    "$("${wireshark[@]}" -X "lua_script:$lua" -r "$other_port" -Y encwire 2>/dev/null | wc -l)" "0"

# Frames the dissector once misread, each as its own capture, read whole.
headers=$(frame_hex "00$(printf '0%.0s' {1..24})")
request_main=$(frame_hex "$(request_hex '{"profile": "MAIN"}')")
request_screen=$(frame_hex "$(request_hex '{"profile": "SCREEN_CONTENT"}')")
over_limit=$( { segment I "${request_main}00000040${request_screen}"; segment O "$headers";
                segment I "$request_main"; } | build over_limit)
over_limit_info="1 request MAIN 1920x1080 30/1 fps | request: frame of 1073741824 bytes above the limit, 43 bytes after it not read by the service
2 reply: 3 headers (0, 0, 0 bytes)
3 request: 43 bytes not read by the service (after a frame above the limit)"
expect "after a frame above the limit, the rest of that direction is not read" \
    "$(infos "$over_limit" "$port")" "$over_limit_info"
expect "and the same in two passes" "$(infos "$over_limit" "$port" -2)" "$over_limit_info"
expect "those bytes are encwire.unread" \
    "$(fields "$over_limit" "$port" "len(encwire.unread) == 43" frame.number)" "1
3"

expect "three requests in one segment, in two passes: the Info set, then appended" \
    "$(infos "$three" "$port" -2)" \
    "1 request MAIN 1920x1080 30/1 fps | request SCREEN_CONTENT 1920x1080 30/1 fps | request MAIN 1920x1080 30/1 fps"

full=$(request_hex '{}')
cut=$( { segment I "$(frame_hex "${full:0:20}")"; segment I "$(frame_hex "${full:0:40}")";
         segment I "$(frame_hex "${full:0:52}")"; segment I "$(frame_hex "${full}00")";
         segment I "$(frame_hex "${full:0:40}02${full:42}")"; } | build cut)
expect "requests cut off in common, after it, after the profile; a byte left over; flag 2" \
    "$(infos "$cut" "$port")" "1 request (malformed)
2 request 1920x1080 30/1 fps (malformed)
3 request MAIN 1920x1080 30/1 fps (malformed)
4 request MAIN 1920x1080 30/1 fps (malformed)
5 request MAIN 1920x1080 30/1 fps (malformed)"

header_split=$( { segment I "${request_main:0:4}"; segment I "${request_main:4}";
                  segment I "${request_main:0:8}";
                  segment I "${request_main:8}$request_main$request_main"; } | build header_split)
expect "without TCP reassembly, a header over two segments, then one alone: no Lua error" \
    "$(infos "$header_split" "$port" -o tcp.desegment_tcp_streams:FALSE)" \
    "1 request (malformed)
2 [Continuation to #1] request: frame of 90000 bytes above the limit, 35 bytes after it not read by the service
3 request (malformed)
4 [Continuation to #3] request MAIN 1920x1080 30/1 fps | request MAIN 1920x1080 30/1 fps"

rejection=$( { segment I "$(frame_hex "$full")";
               segment O "$(frame_hex "01$(text_hex cut)00$(text_hex "here\\")")";
               segment I "$(frame_hex "$full")";
               segment O "$(frame_hex "01$(printf '78%.0s' {1..5000})")"; } | build rejection)
expect "a rejection with a NUL, shown whole and escaped, in Info and the field" \
    "$(fields "$rejection" "$port" "frame.number == 2" _ws.col.Info encwire.rejection)" \
    "reply: rejected: cut\\x00here\\\\,cut\\x00here\\\\"
expect "a rejection of 5000 bytes: its first 4096 and its size" \
    "$(fields "$rejection" "$port" "frame.number == 4" encwire.rejection | sed 's/x\{4096\}/x*4096/')" \
    "x*4096... (5000 bytes)"

# client port, service port, the port given to Decode As, what it is
directions=(
    "11265 40000 40000 the client on 11265, the service on 40000 by Decode As"
    "40000 11265 40000 the client on 40000 by Decode As, the service on 11265"
    "11265 11265 11265 the client and the service both on 11265"
)
for row in "${directions[@]}"; do
    read -r client service decoded name <<<"$row"
    both=$( { segment I "$request_main"; segment O "$headers"; segment I "$request_main";
              segment O "$headers"; } | build "direction_${client}_$service" "$client" "$service")
    expect "$name: requests and replies each their own way" \
        "$(fields "$both" "$decoded" encwire encwire.direction)" "request
reply
request
reply"
done

if [ "$failures" -ne 0 ]; then
    echo "$failures checks failed"
    exit 1
fi
echo "dissector: every check passed"
