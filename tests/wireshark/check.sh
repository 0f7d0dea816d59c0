#!/usr/bin/env bash
# The Wireshark dissector read by tshark (the one the build writes from
# tools/wireshark/encwire.lua.in, given as DISSECTOR):
#   1. a real capture of `encwire demo` on the loopback interface (dumpcap;
#      needs the right to capture: root, or the wireshark group. Where it is
#      missing the check fails, unless ENCWIRE_SKIP_CAPTURE=1 says to skip
#      this part);
#   2. a real capture of `encwire send` over TLS to `encwire serve --tls-cert`,
#      decrypted with the key log the client wrote (SSLKEYLOGFILE), the
#      dissector on TLS's port table (when MAKE_CERTS, tests/tls/make_certs.sh,
#      is given; the same right to capture);
#   3. captures built with text2pcap: frames cut and joined, each fault the
#      dissector once had, and a table of messages across versions (with
#      and without the message header, later versions, every reply status);
# and in none of them a Lua error. tshark loads this dissector alone, whatever
# is installed: an installed copy (the encwire-tools package puts one in the
# global Lua plugin folder) would be loaded first and refuse this one.
#   tests/wireshark/check.sh ENCWIRE DISSECTOR [MAKE_CERTS]
set -euo pipefail

tool=$(realpath "${1:?usage: check.sh ENCWIRE DISSECTOR}")
lua=$(realpath "${2:?usage: check.sh ENCWIRE DISSECTOR}")
make_certs=${3:-}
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

# The version and layout fingerprint of each message as this build writes
# it, from the tool: the captures below are built with them.
versions=$("$tool" --version)
request_version=$(sed -n 's/^  session request: type 1, version \([0-9]*\),.*/\1/p' <<<"$versions")
request_fingerprint=$(sed -n 's/^  session request: .*fingerprint 0x\([0-9a-f]*\)$/\1/p' <<<"$versions")
reply_version=$(sed -n 's/^  session reply: type 2, version \([0-9]*\),.*/\1/p' <<<"$versions")
reply_fingerprint=$(sed -n 's/^  session reply: .*fingerprint 0x\([0-9a-f]*\)$/\1/p' <<<"$versions")
call_request_fingerprint=$(sed -n 's/^  call request: .*fingerprint 0x\([0-9a-f]*\)$/\1/p' <<<"$versions")
call_reply_fingerprint=$(sed -n 's/^  call reply: .*fingerprint 0x\([0-9a-f]*\)$/\1/p' <<<"$versions")
if [ -z "$request_version" ] || [ -z "$request_fingerprint" ] || [ -z "$reply_version" ] ||
    [ -z "$reply_fingerprint" ]; then
    echo "no versions and fingerprints in encwire --version: $versions"
    exit 1
fi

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
    expect "every message's header, as this build writes it" \
        "$(fields "$capture" "$port" "encwire.message_header" encwire.schema \
            encwire.message_type encwire.version encwire.fingerprint | sort | uniq -c |
            sed 's/^ *//')" \
        "3 0x5745,1,$request_version,0x$request_fingerprint
3 0x5745,2,$reply_version,0x$reply_fingerprint"
    expect "no version or layout flagged: the dissector knows this build's" \
        "$(fields "$capture" "$port" \
            "encwire.later_version || encwire.no_version || encwire.other_layout" \
            encwire.version)" ""
    expect_has "the Info column reads like the text form" \
        "$(read_capture "$capture" "$port" -Y encwire)" \
        "request v$request_version MAIN10 1920x1080 30/1 fps"
    expect_has "and for replies" "$(read_capture "$capture" "$port" -Y encwire)" \
        "reply v$reply_version: 3 headers (4, 8, 7 bytes)"
fi

echo "a capture over TLS, decrypted with the client's key log:"
if [ "${ENCWIRE_SKIP_CAPTURE:-0}" = 1 ] || [ -z "$make_certs" ]; then
    echo "  skipped: ENCWIRE_SKIP_CAPTURE=1, or no MAKE_CERTS given"
else
    mkdir "$scratch/certs"
    sh "$make_certs" "$scratch/certs"
    certs=$scratch/certs
    "$tool" serve --port 0 --threads 1 --tls-cert "$certs/server.pem" \
        --tls-key "$certs/server.key" >"$scratch/tls-listening" 2>/dev/null &
    tls_pid=$!
    port=
    for _ in $(seq 100); do
        port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$scratch/tls-listening")
        [ -n "$port" ] && break
        sleep 0.05
    done
    [ -n "$port" ] || { kill "$tls_pid"; echo "encwire serve --tls-cert did not start"; exit 1; }
    capture="$scratch/tls.pcapng"
    dumpcap -q -i lo -f "tcp port $port" -w "$capture" 2>"$scratch/tls-dumpcap.log" &
    dumpcap_pid=$!
    for _ in $(seq 50); do
        grep -q "Capturing on" "$scratch/tls-dumpcap.log" 2>/dev/null && break
        sleep 0.1
    done
    sleep 0.3
    echo '{"profile": "MAIN10", "common": {"bitrate": 4242}}' |
        SSLKEYLOGFILE="$scratch/keys.log" "$tool" send --to "127.0.0.1:$port" \
            --tls-ca "$certs/ca.pem" >"$scratch/tls-send.log" 2>&1 ||
        fail "encwire send over TLS: $(cat "$scratch/tls-send.log")"
    sleep 0.5
    kill -INT "$dumpcap_pid"
    wait "$dumpcap_pid" || true
    kill "$tls_pid"
    wait "$tls_pid" || true
    expect "the key log is the owner's alone" "$(stat -c %a "$scratch/keys.log")" "600"
    # Readable by the unprivileged tshark, in a copy.
    cp "$scratch/keys.log" "$scratch/keys-read.log"
    chmod a+r "$capture" "$scratch/keys-read.log"
    tls_fields() {  # tls_fields FILTER FIELD...
        local filter=$1
        shift
        local args=()
        for field in "$@"; do
            args+=(-e "$field")
        done
        local out
        out=$("${wireshark[@]}" -X "lua_script:$lua" -r "$capture" \
            -o "tls.keylog_file:$scratch/keys-read.log" -d "tcp.port==$port,tls" \
            -d "tls.port==$port,encwire" -Y "$filter" -T fields -E separator=, "${args[@]}" 2>&1)
        if grep -qE "Lua Error|Lua: Error" <<<"$out"; then
            fail "a Lua error reading the TLS capture: $out"
        fi
        grep -v "^Running as user" <<<"$out" || true
    }
    expect "without the keys, no request is read" \
        "$("${wireshark[@]}" -X "lua_script:$lua" -r "$capture" -d "tcp.port==$port,tls" \
            -d "tls.port==$port,encwire" -Y encwire -T fields -e encwire.direction 2>&1 |
            grep -v "^Running as user" || true)" ""
    expect "the request inside TLS, read with the keys" \
        "$(tls_fields "encwire.direction == \"request\"" encwire.profile encwire.common.bitrate)" \
        "2,4242"
    expect "and its reply" \
        "$(tls_fields "encwire.direction == \"reply\"" encwire.status)" "0"
fi

echo "built captures:"
port=11265
le16() { printf '%02x%02x' $(($1 & 255)) $(($1 >> 8 & 255)); }
le32() { printf '%s%s' "$(le16 $(($1 & 65535)))" "$(le16 $(($1 >> 16 & 65535)))"; }
# A message in hex: its header, then BODY; the body length is BODY's unless
# given.
message_hex() {  # message_hex TYPE VERSION FINGERPRINT BODY [BODY_LENGTH]
    printf '4557%s%s%s%s%s' "$(le16 "$1")" "$(le16 "$2")" "$(le32 $((16#$3)))" \
        "$(le32 "${5:-$((${#4} / 2))}")" "$4"
}
body_hex() { "$tool" encode --hex session-params <<<"$1"; }
# A request and a reply message, as this build sends them.
request_hex() { message_hex 1 "$request_version" "$request_fingerprint" "$(body_hex "$1")"; }
reply_hex() { message_hex 2 "$reply_version" "$reply_fingerprint" "$1"; }
# A frame around a payload in hex: its length, little-endian, first.
frame_hex() { printf '%s%s' "$(le32 $((${#1} / 2)))" "$1"; }
# One TCP segment in text2pcap's form: I from the client, O from the service.
segment() {  # segment I|O HEX
    [ -n "$2" ] || return 0
    fold -w32 <<<"$2" | awk -v dir="$1" '{
        gsub(/../, "& "); sub(/ $/, "")
        printf "%s%06x %s\n", (NR == 1 ? dir " " : ""), (NR - 1) * 16, $0 }'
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
rv="request v$request_version"
expect_has "their Info" "$(read_capture "$three" "$port")" \
    "$rv MAIN 1920x1080 30/1 fps | $rv SCREEN_CONTENT 1920x1080 30/1 fps"

truncated=$(segment I "$(frame_hex "$(message_hex 1 "$request_version" "$request_fingerprint" \
    "$(body_hex '{}' | cut -c1-20)")")" | build truncated)
expect "a truncated payload, flagged naming the field" \
    "$(fields "$truncated" "$port" encwire _ws.expert.message)" \
    "truncated at common.height: needs 2 bytes, 0 left"

status_2=$( { segment I "$(frame_hex "$(request_hex '{}')")"; segment O "$(frame_hex 02)"; } |
    build status_2)
expect "a reply with status 2 without a header: protocol 1 had only 0 and 1" \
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
headers=$(frame_hex "$(reply_hex "00$(printf '0%.0s' {1..24})")")
request_main=$(frame_hex "$(request_hex '{"profile": "MAIN"}')")
request_screen=$(frame_hex "$(request_hex '{"profile": "SCREEN_CONTENT"}')")
over_limit=$( { segment I "${request_main}00000040${request_screen}"; segment O "$headers";
                segment I "$request_main"; } | build over_limit)
# A request's frame, in bytes.
request_size=$((${#request_main} / 2))
over_limit_info="1 $rv MAIN 1920x1080 30/1 fps | request: frame of 1073741824 bytes above the limit, $request_size bytes after it not read by the service
2 reply v$reply_version: 3 headers (0, 0, 0 bytes)
3 request: $request_size bytes not read by the service (after a frame above the limit)"
expect "after a frame above the limit, the rest of that direction is not read" \
    "$(infos "$over_limit" "$port")" "$over_limit_info"
expect "and the same in two passes" "$(infos "$over_limit" "$port" -2)" "$over_limit_info"
expect "those bytes are encwire.unread" \
    "$(fields "$over_limit" "$port" "len(encwire.unread) == $request_size" frame.number)" "1
3"

expect "three requests in one segment, in two passes: the Info set, then appended" \
    "$(infos "$three" "$port" -2)" \
    "1 $rv MAIN 1920x1080 30/1 fps | $rv SCREEN_CONTENT 1920x1080 30/1 fps | $rv MAIN 1920x1080 30/1 fps"

full=$(body_hex '{}')
cut=$( { for body in "${full:0:20}" "${full:0:40}" "${full:0:52}" "${full}00" \
             "${full:0:40}02${full:42}"; do
             segment I "$(frame_hex "$(message_hex 1 "$request_version" "$request_fingerprint" \
                 "$body")")"
         done; } | build cut)
expect "requests cut off in common, after it, after the profile; a byte left over; flag 2" \
    "$(infos "$cut" "$port")" "1 $rv (malformed)
2 $rv 1920x1080 30/1 fps (malformed)
3 $rv MAIN 1920x1080 30/1 fps (malformed)
4 $rv MAIN 1920x1080 30/1 fps (malformed)
5 $rv MAIN 1920x1080 30/1 fps (malformed)"

header_split=$( { segment I "${request_main:0:4}"; segment I "${request_main:4}";
                  segment I "${request_main:0:8}";
                  segment I "${request_main:8}$request_main$request_main"; } | build header_split)
expect "without TCP reassembly, a header over two segments, then one alone: no Lua error" \
    "$(infos "$header_split" "$port" -o tcp.desegment_tcp_streams:FALSE)" \
    "1 request (malformed)
2 [Continuation to #1] request: frame of 87877 bytes above the limit, $((request_size - 8)) bytes after it not read by the service
3 request (malformed)
4 [Continuation to #3] $rv MAIN 1920x1080 30/1 fps | $rv MAIN 1920x1080 30/1 fps"

rejection=$( { segment I "$(frame_hex "$(request_hex '{}')")";
               segment O "$(frame_hex "$(reply_hex "01$(text_hex cut)00$(text_hex "here\\")")")";
               segment I "$(frame_hex "$(request_hex '{}')")";
               segment O "$(frame_hex "$(reply_hex "01$(printf '78%.0s' {1..5000})")")"; } |
    build rejection)
expect "a rejection with a NUL, shown whole and escaped, in Info and the field" \
    "$(fields "$rejection" "$port" "frame.number == 2" _ws.col.Info encwire.rejection)" \
    "reply v$reply_version: rejected: cut\\x00here\\\\,cut\\x00here\\\\"
expect "a rejection of 5000 bytes: its first 4096 and its size" \
    "$(fields "$rejection" "$port" "frame.number == 4" encwire.rejection |
        sed 's/x\{4096\}/x*4096/')" \
    "x*4096... (5000 bytes)"

# Messages across versions: the protocol's example, then changed one field at a
# time. Each row is a capture of a request and its reply (none for "-"),
# checked whole: every packet's Info and the capture's expert messages.
# The example frames of docs/protocol.md, as it shows them (version 1's), one
# a line; the -V lines of docs/traffic.md.
docs=$(dirname "$0")/../../docs
protocol_page=$docs/protocol.md
traffic_page=$docs/traffic.md
example_frames=$(awk '
    /^A request, session parameters with/ { on = 1 }
    on && /^#/ { exit }
    on && /^    [0-9a-f][0-9a-f]( [0-9a-f][0-9a-f])*  / {
        line = substr($0, 5); sub(/  .*/, "", line); gsub(/ /, "", line)
        frame = frame line; next }
    frame != "" { print frame; frame = "" }' "$protocol_page")
example_request=$(sed -n 1p <<<"$example_frames")
example_request=${example_request:8}
example_reply=$(sed -n 2p <<<"$example_frames")
example_reply=${example_reply:8}
if [ -z "$example_request" ] || [ -z "$example_reply" ]; then
    echo "no example frames in $protocol_page"
    exit 1
fi
example_body=${example_request:28}
example_headers=${example_reply:28}
# Version 1's fingerprint, as the example request carries it.
example_fingerprint=48190643
exchanged=
exchange() {  # exchange NAME REQUEST REPLY|- INFO EXPERTS; the capture in $exchanged
    local name=$1
    exchanged=$( { segment I "$(frame_hex "$2")"; [ "$3" = - ] || segment O "$(frame_hex "$3")"; } |
        build "exchange_$((++exchanges))")
    local read
    read=$(read_capture "$exchanged" "$port" -T fields -E separator=/t -E occurrence=a \
        -E aggregator=";" -e frame.number -e _ws.col.Info -e _ws.expert.message)
    expect "$name" "$(cut -f1,2 <<<"$read" | tr '\t' ' ')" "$4"
    expect "$name: expert notes" "$(cut -f3 <<<"$read" | grep -v '^$' || true)" "$5"
}
exchanges=0
text_reply() { reply_hex "0$1$(text_hex "$2")"; }  # text_reply STATUS TEXT
example_info="request v1 MAIN10 1920x1080 30/1 fps"
# A version after each of this build's, with the note the dissector gives it.
later_request=$((request_version + 1))
later_reply=$((reply_version + 1))
later_note() {  # later_note MESSAGE LATER OWN
    echo "$1 version $2 is later than this dissector's $3: the members of version $3 shown"
}

exchange "the example request and reply, version 1" "$example_request" "$example_reply" \
    "1 $example_info
2 reply v1: 3 headers (4, 0, 2 bytes)" ""
# The -V lines docs/traffic.md shows of that request, in order, "..." for any lines.
example_v=$(awk '/^`-V` shows a request/ { on = 1; next }
    on && /^    / { print substr($0, 5); shown = 1; next }
    on && shown && !/^$/ { exit }' "$traffic_page")
expect "docs/traffic.md shows -V lines" "$(head -n 1 <<<"$example_v")" \
    "encwire service protocol: $example_info"
request_v=$(read_capture "$exchanged" "$port" -V -O encwire -Y 'encwire.direction == "request"' |
    sed -n '/^encwire service protocol/,/^$/p')
missing=$(awk 'NR == FNR { if ($0 !~ /^ *\.\.\.$/) want[++n] = $0; next }
    i < n && $0 == want[i + 1] { i++ }
    END { if (i < n) print want[i + 1] }' <(echo "$example_v") <(echo "$request_v"))
expect "the -V lines of docs/traffic.md, in order" "${missing:+missing: $missing}" ""
expect "their headers" \
    "$(fields "$exchanged" "$port" encwire encwire.schema encwire.message_type encwire.version \
        encwire.fingerprint encwire.body_length encwire.profile encwire.opt_u32_1 \
        encwire.header_3)" \
    "0x5745,1,1,0x48190643,43,2,4000,
0x5745,2,1,0x4d4a7193,19,,,4401"

# The example's session at this build's version, and members after it.
example_now=$(body_hex '{"profile": "MAIN10", "opt_u32_1": 4000}')
exchange "a request of a later version: the members known read, the version flagged" \
    "$(message_hex 1 "$later_request" 0badcafe "${example_now}01e803")" "$example_reply" \
    "1 request v$later_request MAIN10 1920x1080 30/1 fps (version not known here)
2 reply v1: 3 headers (4, 0, 2 bytes)" \
    "$(later_note "session request" "$later_request" "$request_version")"
expect "and the bytes after them shown as a later version's members, not as an error" \
    "$(fields "$exchanged" "$port" "encwire.version == $later_request" encwire.profile \
        encwire.opt_u32_1 encwire.later_members encwire.left_over)" "2,4000,01e803,"

exchange "a reply of a later version" "$example_request" \
    "$(message_hex 2 "$later_reply" 0badcafe "${example_headers}00")" "1 $example_info
2 reply v$later_reply: 3 headers (4, 0, 2 bytes) (version not known here)" \
    "$(later_note "session reply" "$later_reply" "$reply_version")"

protocol_1_text="encwire: this service speaks protocol version 2, which puts a message header ahead of every request; this request has none, as a client of version 1 sends it"
exchange "a request without a header (protocol 1), refused in protocol 1's format" \
    "$example_body" "01$(text_hex "$protocol_1_text")" \
    "1 request (protocol 1, no header) MAIN10 1920x1080 30/1 fps
2 reply (protocol 1, no header): rejected: $protocol_1_text" ""
expect "both without header fields" \
    "$(fields "$exchanged" "$port" encwire encwire.protocol encwire.schema encwire.version)" \
    "1,,
1,,"

not_ew=$(segment I "$(frame_hex "4556${example_request:4}")" | build not_ew)
expect_has "a header whose schema is not \"EW\": a request of protocol 1" \
    "$(infos "$not_ew" "$port")" "1 request (protocol 1, no header) "
expect "and no header fields" \
    "$(fields "$not_ew" "$port" encwire encwire.protocol encwire.schema)" "1,"

other_layout="vexo: message type 1 version 1 has the layout fingerprint 0x12345678 where this build, which reads versions 1 to 1, has 0x48190643 for it: the two builds disagree on that version's members"
exchange "version 1 with another layout, and the reply of status 2" \
    "$(message_hex 1 1 12345678 "$example_body")" "$(text_reply 2 "$other_layout")" \
    "1 $example_info (layout not known here)
2 reply v$reply_version: version not supported: $other_layout" \
    "session request version 1 has the fingerprint 0x48190643 here, not 0x12345678: the two builds disagree on its members"
expect "its status and text" \
    "$(fields "$exchanged" "$port" "encwire.status" encwire.status encwire.rejection)" \
    "2,$other_layout"

exchange "version 0, its body read as this dissector's version" \
    "$(message_hex 1 0 "$request_fingerprint" "$example_now")" \
    "$(text_reply 2 "vexo: message type 1 version 0 is no version; this build reads versions 1 to 1")" \
    "1 request v0 MAIN10 1920x1080 30/1 fps (no version)
2 reply v$reply_version: version not supported: vexo: message type 1 version 0 is no version; this build reads versions 1 to 1" \
    "session request version 0 is no version; this dissector reads version $request_version"

other_type="encwire: a message of type 9 where a session request (type 1) was expected"
exchange "another message type, not read as a request, and the reply of status 3" \
    "$(message_hex 9 1 "$request_fingerprint" "$example_body")" "$(text_reply 3 "$other_type")" \
    "1 request: a message of type 9 (malformed)
2 reply v$reply_version: malformed: $other_type" "a message of type 9 where a session request (type 1) was expected"
expect "its body shown as bytes" \
    "$(fields "$exchanged" "$port" "encwire.message_type == 9" encwire.body encwire.profile)" \
    "$example_body,"

# The health frames as HAProxy's configuration holds them.
haproxy_cfg="$(dirname "$0")/../../deploy/haproxy/encwire.cfg"
health_request=$(sed -n 's/^ *tcp-check send-binary \([0-9a-f]*\)$/\1/p' "$haproxy_cfg")
serving=$(sed -n 's/^ *tcp-check expect min-recv 19 binary \([0-9a-f]*\)$/\1/p' "$haproxy_cfg")
if [ -z "$health_request" ] || [ -z "$serving" ]; then
    fail "no health frames in the HAProxy configuration"
fi
exchanged=$( { segment I "$health_request"; segment O "$serving"; segment I "$health_request";
    segment O "${serving%01}02"; } | build health)
expect "a balancer's health checks: serving, then draining" "$(infos "$exchanged" "$port")" \
    "1 request: health
2 reply: health: serving
3 request: health
4 reply: health: draining"
expect "their fields" \
    "$(fields "$exchanged" "$port" encwire encwire.message_type encwire.health_status)" "3,
4,1
3,
4,2"
exchange "a health request with a body, and a reply of another status" \
    "$(message_hex 3 1 df8cd991 "00")" "$(message_hex 4 1 0def3305 "07")" \
    "1 request: health (malformed)
2 reply: health: status 7 (malformed)" "a health request has no body; 1 bytes follow
health status 7, not 1 (serving) or 2 (draining)"

bad_length="vexo: a message header gives a body of 44 bytes, and 43 follow it"
exchange "a body length that is not the rest" \
    "$(message_hex 1 1 "$example_fingerprint" "$example_body" 44)" \
    "$(text_reply 3 "$bad_length")" "1 $example_info (malformed)
2 reply v$reply_version: malformed: $bad_length" "body length 44, but 43 bytes follow the header"

exchange "a full service's reply of status 4" "$example_request" \
    "$(text_reply 4 "the service is busy")" "1 $example_info
2 reply v$reply_version: busy: the service is busy" ""

exchange "a reply with a header and status 5" "$example_request" "$(reply_hex 05)" \
    "1 $example_info
2 reply v$reply_version: status 5" "a reply with status 5, not 0 to 4"

# Calls: their ids and the deadline, and the messages inside read as
# frames' payloads are; their replies as they finish, not in order.
call_hex() {  # call_hex ID DEADLINE_MS REQUEST
    message_hex 5 1 "$call_request_fingerprint" "$(le32 "$1")00000000$(le32 "$2")$3"
}
call_reply_hex() {  # call_reply_hex ID REPLY
    message_hex 6 1 "$call_reply_fingerprint" "$(le32 "$1")00000000$2"
}
calls=$( { segment I "$(frame_hex "$(call_hex 7 250 "$example_request")")$(frame_hex \
    "$(call_hex 8 0 "$example_request")")";
    segment O "$(frame_hex "$(call_reply_hex 8 "$(text_reply 1 "no")")")$(frame_hex \
        "$(call_reply_hex 7 "$example_reply")")"; } | build calls)
expect "two calls, answered out of order" "$(infos "$calls" "$port")" \
    "1 request: call 7: $example_info | request: call 8: $example_info
2 reply: call 8: reply v$reply_version: rejected: no | reply: call 7: reply v1: 3 headers (4, 0, 2 bytes)"
expect "their ids and deadlines" \
    "$(fields "$calls" "$port" encwire encwire.call_id encwire.deadline_ms encwire.profile)" \
    "7;8,250;0,2;2
8;7,,"
exchange "a call cut inside its id" "$(message_hex 5 1 "$call_request_fingerprint" 0700)" - \
    "1 request: call (malformed)" "truncated at call_id: needs 8 bytes, 2 left"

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
