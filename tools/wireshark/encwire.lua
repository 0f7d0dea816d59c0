-- Wireshark dissector for the encwire service protocol (Wireshark 3.6 and
-- later; tshark -X lua_script:encwire.lua, or copy it to the personal Lua
-- plugin folder).
--
-- Each frame is a 32-bit little-endian length and its payload. A payload is
-- a message: a 14-byte message header (schema "EW", message type, version,
-- layout fingerprint, body length), then the body. A frame sent to the
-- service's port is a request, type 1, whose body is an encoded
-- session_params_t; a frame from it is a reply, type 2, whose body is a
-- status byte, then the encoded sample_headers_t (0, accepted) or the text
-- that says why (1 rejected, 2 version not supported, 3 malformed).
-- Integers are little-endian at their own width, a bool or an optional's
-- presence is one byte 0 or 1, a byte string is a 32-bit length and its
-- bytes.
--
-- A payload that does not start with a header ("EW" and 14 bytes) is
-- protocol 1's, which had none: the bare body, and in a reply only the
-- statuses 0 and 1. The service answers such a request in that format.
--
-- Versions: a body written at a later version than this dissector knows
-- holds the members it knows, then the members added since, shown as bytes
-- of a later version, not as an error; the version is flagged. Version 0,
-- or a known version with another fingerprint, is flagged as the service
-- refuses it.
--
-- After a frame above the limit the peer reads nothing more of that stream
-- (the service closes it), so the rest of that direction is shown as bytes
-- not read, never as frames.
--
-- Fields carry the names of the JSON form (encwire.common.width,
-- encwire.profile, encwire.opt_u32_1, ...), so that display filters read
-- like the values: encwire.profile == 2, encwire.common.width >= 3840.

local encwire = Proto("encwire", "encwire service protocol")

local default_port = 11265
local header_size = 4
local request_limit = 64 * 1024
local reply_limit = 16 * 1024 * 1024

local profile_names = {
    [1] = "MAIN", [2] = "MAIN10", [3] = "MAIN_STILL", [4] = "FORMAT_RANGE_EXTENSIONS",
    [5] = "HIGH", [9] = "SCREEN_CONTENT",
}
local status_names = {
    [0] = "accepted", [1] = "rejected", [2] = "version not supported", [3] = "malformed",
}

local message_header_size = 14
local schema_ew = 0x5745  -- "EW", little-endian
local type_names = { [1] = "session request", [2] = "session reply" }
-- The version of each message type this dissector reads, and each of its
-- versions' layout fingerprints (`encwire --version` prints this build's).
-- A version that adds members puts them at the end of the member lists
-- below, each with `since = VERSION`.
local known_types = {
    [1] = { version = 1, fingerprints = { [1] = 0x48190643 } },
    [2] = { version = 1, fingerprints = { [1] = 0x4d4a7193 } },
}

-- The members of session_params_t in wire order: name, kind, optional.
local common_members = {
    { "timescale", "u32" }, { "bitrate", "u32" }, { "width", "u16" }, { "height", "u16" },
    { "frame_rate_num", "u32" }, { "frame_rate_den", "u32" },
}
local params_members = {
    { "flag", "bool" }, { "profile", "profile" }, { "u16_value", "u16" },
    { "opt_flag_1", "bool", true }, { "opt_u16_1", "u16", true }, { "opt_flag_2", "bool", true },
    { "opt_u16_2", "u16", true }, { "opt_u16_3", "u16", true }, { "opt_u16_4", "u16", true },
    { "opt_u32_1", "u32", true }, { "opt_u32_2", "u32", true }, { "opt_u32_3", "u32", true },
    { "opt_u32_4", "u32", true }, { "opt_u32_5", "u32", true }, { "opt_u32_6", "u32", true },
}
local header_names = { "header_1", "header_2", "header_3" }
local widths = { bool = 1, u16 = 2, u32 = 4, profile = 4 }

local fields = {
    length = ProtoField.uint32("encwire.length", "Length", base.DEC),
    direction = ProtoField.string("encwire.direction", "Direction"),
    common = ProtoField.none("encwire.common", "common"),
    status = ProtoField.uint8("encwire.status", "Status", base.DEC, status_names),
    rejection = ProtoField.string("encwire.rejection", "Rejection"),
    unread = ProtoField.bytes("encwire.unread", "Not read"),
    protocol = ProtoField.uint8("encwire.protocol", "Protocol version"),
    message_header = ProtoField.none("encwire.message_header", "Message header"),
    schema = ProtoField.uint16("encwire.schema", "Schema", base.HEX, { [schema_ew] = "EW" }),
    message_type = ProtoField.uint16("encwire.message_type", "Message type", base.DEC, type_names),
    version = ProtoField.uint16("encwire.version", "Version", base.DEC),
    fingerprint = ProtoField.uint32("encwire.fingerprint", "Fingerprint", base.HEX),
    body_length = ProtoField.uint32("encwire.body_length", "Body length", base.DEC),
    body = ProtoField.bytes("encwire.body", "Body"),
    later_members = ProtoField.bytes("encwire.later_members",
        "Members of a later version, not known here"),
}
local function field_for(path, kind)
    if kind == "bool" then
        return ProtoField.bool("encwire." .. path, path)
    elseif kind == "u16" then
        return ProtoField.uint16("encwire." .. path, path, base.DEC)
    elseif kind == "u32" then
        return ProtoField.uint32("encwire." .. path, path, base.DEC)
    end
    return ProtoField.int32("encwire." .. path, path, base.DEC, profile_names)
end
for _, member in ipairs(common_members) do
    fields["common." .. member[1]] = field_for("common." .. member[1], member[2])
end
for _, member in ipairs(params_members) do
    fields[member[1]] = field_for(member[1], member[2])
    if member[3] then
        fields[member[1] .. ".present"] =
            ProtoField.bool("encwire." .. member[1] .. ".present", member[1] .. " present")
    end
end
for _, name in ipairs(header_names) do
    fields[name .. ".length"] =
        ProtoField.uint32("encwire." .. name .. ".length", name .. " length")
    fields[name] = ProtoField.bytes("encwire." .. name, name)
end
local field_list = {}
for _, field in pairs(fields) do
    table.insert(field_list, field)
end
encwire.fields = field_list

-- Every finding is an error in a malformed frame, but for versions.
local function malformed(abbrev, text)
    return ProtoExpert.new("encwire." .. abbrev, text, expert.group.MALFORMED,
        expert.severity.ERROR)
end
local function version_finding(abbrev, text, severity)
    return ProtoExpert.new("encwire." .. abbrev, text, expert.group.PROTOCOL, severity)
end

local experts = {
    too_long = malformed("too_long", "frame above the protocol's limit"),
    bad_profile = malformed("bad_profile", "bad encwire::profile_t value"),
    truncated = malformed("truncated", "truncated payload"),
    bad_byte = malformed("bad_byte", "a bool or presence byte other than 0 or 1"),
    left_over = malformed("left_over", "bytes left over after the value"),
    bad_status = malformed("bad_status", "a reply status the protocol does not define"),
    failed = malformed("failed", "the dissector could not read this frame"),
    body_length = malformed("body_length", "a body length other than the bytes after the header"),
    other_type = malformed("other_type", "a message of another type than the direction's"),
    later_version = version_finding("later_version",
        "a version later than this dissector knows: its known members shown", expert.severity.WARN),
    no_version = version_finding("no_version", "version 0, which is no version",
        expert.severity.ERROR),
    other_layout = version_finding("other_layout",
        "a known version with another layout fingerprint", expert.severity.ERROR),
}
encwire.experts = {
    experts.too_long, experts.bad_profile, experts.truncated, experts.bad_byte,
    experts.left_over, experts.bad_status, experts.failed, experts.body_length,
    experts.other_type, experts.later_version, experts.no_version, experts.other_layout,
}

encwire.prefs.port = Pref.uint("TCP port", default_port, "The service's TCP port")

-- Reads a payload front to back; a read past its end is flagged, naming the
-- field, and stops the reading (read returns nil from then on). malformed
-- says the payload does not decode (cut off, a bad byte, bytes left over).
local function reader(tvb, tree)
    local r = { at = 0, size = tvb:len(), ok = true, malformed = false }
    function r.take(name, width)
        if not r.ok then
            return nil
        end
        if r.size - r.at < width then
            tree:add_proto_expert_info(experts.truncated, string.format(
                "truncated at %s: needs %d bytes, %d left", name, width, r.size - r.at))
            r.ok = false
            r.malformed = true
            return nil
        end
        local range = tvb:range(r.at, width)
        r.at = r.at + width
        return range
    end
    -- The bytes after the members: those of a later version's members when
    -- the body is of a later version, else bytes left over.
    function r.finish(later)
        if not r.ok or r.at >= r.size then
            return
        end
        if later then
            tree:add(fields.later_members, tvb:range(r.at))
                :append_text(string.format(" (%d bytes)", r.size - r.at))
        else
            tree:add_proto_expert_info(experts.left_over, string.format(
                "%d bytes left over after the value, at offset %d", r.size - r.at, r.at))
            r.malformed = true
        end
    end
    return r
end

-- What this capture showed of each connection, by its address pair: the
-- first frame's packet and sender, and per direction the packet of a frame
-- above the limit. Packet numbers, not the order of dissection, decide, so a
-- second pass (tshark -2) or a packet clicked again reads the same. (Not
-- tcp.stream: a first pass without a tree has no fields to read it from. A
-- connection that reuses the addresses and ports of an earlier one in the
-- same capture shares its record.)
local streams = {}

function encwire.init()
    streams = {}
end

local function endpoint(address, port)
    return tostring(address) .. " " .. tostring(port)
end

local function stream_state(pinfo)
    local sender = endpoint(pinfo.src, pinfo.src_port)
    local receiver = endpoint(pinfo.dst, pinfo.dst_port)
    local id = sender < receiver and sender .. "|" .. receiver or receiver .. "|" .. sender
    local state = streams[id]
    if state == nil then
        state = { cutoff = {} }
        streams[id] = state
    end
    if state.first == nil or pinfo.number < state.first.number then
        state.first = { number = pinfo.number, sender = sender }
    end
    return state
end

-- A port is the service's when tcp.port hands it to this dissector (the
-- preference's port, or one given by Decode As, -d), or tls.port does,
-- inside TLS decrypted with a key log.
local function is_service_port(port)
    for _, name in ipairs({ "tcp.port", "tls.port" }) do
        local dissector = DissectorTable.get(name):get_dissector(port)
        if dissector ~= nil and tostring(dissector) == tostring(Dissector.get("encwire")) then
            return true
        end
    end
    return false
end

-- Which way a packet goes. When exactly one of its ports is a service port,
-- that side is the service. A client's own port can be a service port too
-- (a client bound to 11265 itself, talking to a service on 11265 or on a port
-- given by Decode As), and then the ports cannot tell: the client is the side
-- that sent the stream's first frame, as a client always speaks first. (A
-- capture that starts after a stream's first request reads such a stream
-- the wrong way round.)
local function is_request(pinfo, state)
    local to_service = is_service_port(pinfo.dst_port)
    local from_service = is_service_port(pinfo.src_port)
    if to_service ~= from_service then
        return to_service
    end
    return state.first.sender == endpoint(pinfo.src, pinfo.src_port)
end

-- A fixed-width member; its value, or nil once the payload ended.
local function add_member(r, tree, path, kind)
    local range = r.take(path, widths[kind])
    if range == nil then
        return nil
    end
    local item = tree:add_le(fields[path], range)
    if kind == "bool" then
        local byte = range:uint()
        if byte > 1 then
            item:add_proto_expert_info(experts.bad_byte,
                string.format("%s: bool byte is %d, not 0 or 1", path, byte))
            r.malformed = true
        end
        return byte == 1
    elseif kind == "profile" then
        local value = range:le_int()
        if profile_names[value] == nil then
            item:add_proto_expert_info(experts.bad_profile,
                "bad encwire::profile_t value " .. value)
        end
        return value
    end
    return range:le_uint()
end

-- The members of a session_params_t body written at `version` (nil: protocol
-- 1's, this dissector's own); what was read, for Info, and whether it is
-- malformed.
local function dissect_session_params(tvb, tree, version)
    local own = known_types[1].version
    version = version or own
    local r = reader(tvb, tree)
    local values = {}
    local common = tree:add(fields.common, tvb:range(0, math.min(tvb:len(), 20)))
    for _, member in ipairs(common_members) do
        values["common." .. member[1]] = add_member(r, common, "common." .. member[1], member[2])
    end
    for _, member in ipairs(params_members) do
        local name, kind, optional = member[1], member[2], member[3]
        if (member.since or 1) > version then  -- added after the body's version
            break
        end
        if optional then
            local presence = r.take(name .. ".present", 1)
            if presence == nil then
                break
            end
            local item = tree:add(fields[name .. ".present"], presence)
            local byte = presence:uint()
            if byte > 1 then
                item:add_proto_expert_info(experts.bad_byte,
                    string.format("%s: presence byte is %d, not 0 or 1", name, byte))
                r.ok = false
                r.malformed = true
                break
            end
            if byte == 1 then
                values[name] = add_member(r, tree, name, kind)
            end
        else
            values[name] = add_member(r, tree, name, kind)
        end
        if not r.ok then
            break
        end
    end
    r.finish(version > own)
    local summary = {}
    if values.profile ~= nil then
        table.insert(summary, profile_names[values.profile] or ("profile " .. values.profile))
    end
    if values["common.frame_rate_den"] ~= nil then
        table.insert(summary, string.format("%dx%d %d/%d fps", values["common.width"],
            values["common.height"], values["common.frame_rate_num"],
            values["common.frame_rate_den"]))
    end
    if #summary == 0 then
        return "", r.malformed
    end
    return " " .. table.concat(summary, " "), r.malformed
end

-- A peer's text as it can be shown whole: a control byte as \xNN (a NUL
-- as \x00) and a backslash doubled, so nothing is cut at a NUL or hidden,
-- and at most text_shown bytes of it.
local text_shown = 4096

local function escaped(tvb, offset)
    local size = tvb:len() - offset
    local raw = tvb:range(offset, math.min(size, text_shown)):raw()
    local text = raw:gsub("[\0-\31\127\\]", function(c)
        return c == "\\" and "\\\\" or string.format("\\x%02x", c:byte())
    end)
    if size > text_shown then
        text = text .. string.format("... (%d bytes)", size)
    end
    return text
end

-- A reply's body: its status, then the headers or the text. headered says
-- it came with a message header (protocol 1 knew only statuses 0 and 1);
-- version is the header's. What was read, for Info, and whether it is
-- malformed.
local function dissect_reply_body(tvb, tree, headered, version)
    if tvb:len() == 0 then
        tree:add_proto_expert_info(experts.truncated, "truncated at status: an empty reply")
        return " (empty)", false
    end
    local status_range = tvb:range(0, 1)
    local status = status_range:uint()
    local item = tree:add(fields.status, status_range)
    local highest = headered and 3 or 1
    if status > highest then
        item:add_proto_expert_info(experts.bad_status, string.format(
            "a reply with status %d, not %s", status, headered and "0 to 3" or "0 or 1"))
        return string.format(": status %d", status), false
    elseif status ~= 0 then
        local text = ""
        if tvb:len() > 1 then
            text = escaped(tvb, 1)
            tree:add(fields.rejection, tvb:range(1), text)
        end
        return string.format(": %s: %s", status_names[status], text), false
    end
    local r = reader(tvb, tree)
    r.take("status", 1)
    local sizes = {}
    for _, name in ipairs(header_names) do
        local length_range = r.take(name .. ".length", 4)
        if length_range == nil then
            break
        end
        tree:add_le(fields[name .. ".length"], length_range)
        local length = length_range:le_uint()
        if length > r.size - r.at then
            tree:add_proto_expert_info(experts.truncated, string.format(
                "truncated at %s: needs %d bytes, %d left", name, length, r.size - r.at))
            r.ok = false
            r.malformed = true
            break
        end
        if length > 0 then
            tree:add(fields[name], tvb:range(r.at, length))
        end
        r.at = r.at + length
        table.insert(sizes, tostring(length))
    end
    r.finish(version ~= nil and version > known_types[2].version)
    if not r.ok then
        return "", true
    end
    return string.format(": 3 headers (%s bytes)", table.concat(sizes, ", ")), r.malformed
end

-- Whether a payload starts with a message header, as the service decides:
-- protocol 1's payloads have none. "cut" when the frame is cut off (only
-- without TCP reassembly) before a whole header, and the bytes there do
-- not say which.
local function header_kind(tvb, cut)
    local starts_ew = tvb:len() >= 2 and tvb:range(0, 2):le_uint() == schema_ew
    if tvb:len() >= message_header_size then
        return starts_ew and "header" or "none"
    end
    if cut and (starts_ew or tvb:len() < 2) then
        return "cut"
    end
    return "none"
end

local function rest_of(tvb, offset, name)
    if tvb:len() > offset then
        return tvb:range(offset):tvb()
    end
    return ByteArray.new(""):tvb(name)
end

-- A payload: the message header and the body it announces, or protocol 1's
-- bare body. cut says the frame's length announced more bytes than the
-- payload holds. Returns the Info text.
local function dissect_payload(request, tvb, tree, cut)
    local direction = request and "request" or "reply"
    local body_of = function(body, version)
        if request then
            return dissect_session_params(body, tree, version)
        end
        return dissect_reply_body(body, tree, version ~= nil, version)
    end
    local kind = header_kind(tvb, cut)
    if kind == "cut" then
        tree:add_proto_expert_info(experts.truncated, string.format(
            "truncated at the message header: needs %d bytes, %d left", message_header_size,
            tvb:len()))
        return direction .. " (malformed)"
    elseif kind == "none" then
        tree:add(fields.protocol, 1):set_generated():append_text(" (no message header)")
        local text, bad = body_of(tvb, nil)
        return direction .. " (protocol 1, no header)" .. text .. (bad and " (malformed)" or "")
    end
    local header = tree:add(fields.message_header, tvb:range(0, message_header_size))
    header:add_le(fields.schema, tvb:range(0, 2))
    local type_item = header:add_le(fields.message_type, tvb:range(2, 2))
    local version_item = header:add_le(fields.version, tvb:range(4, 2))
    local fingerprint_item = header:add_le(fields.fingerprint, tvb:range(6, 4))
    local length_item = header:add_le(fields.body_length, tvb:range(10, 4))
    local message_type = tvb:range(2, 2):le_uint()
    local version = tvb:range(4, 2):le_uint()
    local fingerprint = tvb:range(6, 4):le_uint()
    local body_length = tvb:range(10, 4):le_uint()
    header:append_text(string.format(": %s, version %d",
        type_names[message_type] or ("type " .. message_type), version))
    local rest = tvb:len() - message_header_size
    local bad_length = body_length ~= rest
    if bad_length then
        length_item:add_proto_expert_info(experts.body_length, string.format(
            "body length %d, but %d bytes follow the header", body_length, rest))
    end
    local body = rest_of(tvb, message_header_size, "empty body")
    local wanted = request and 1 or 2
    if message_type ~= wanted then
        type_item:add_proto_expert_info(experts.other_type, string.format(
            "a message of type %d where a %s (type %d) was expected", message_type,
            type_names[wanted], wanted))
        if rest > 0 then
            tree:add(fields.body, body:range(0))
        end
        return string.format("%s: a message of type %d (malformed)", direction, message_type)
    end
    -- The body is read as far as this dissector knows its version's members.
    local own = known_types[message_type]
    local name = type_names[message_type]
    local note = ""
    if version == 0 then
        version_item:add_proto_expert_info(experts.no_version, string.format(
            "%s version 0 is no version; this dissector reads version %d", name, own.version))
        note = " (no version)"
    elseif version > own.version then
        version_item:add_proto_expert_info(experts.later_version, string.format(
            "%s version %d is later than this dissector's %d: the members of version %d shown",
            name, version, own.version, own.version))
        note = " (version not known here)"
    elseif fingerprint ~= own.fingerprints[version] then
        fingerprint_item:add_proto_expert_info(experts.other_layout, string.format(
            "%s version %d has the fingerprint 0x%08x here, not 0x%08x: the two builds disagree"
                .. " on its members", name, version, own.fingerprints[version], fingerprint))
        note = " (layout not known here)"
    end
    -- Version 0 is read as this dissector's own, to show what it holds.
    local text, bad = body_of(body, version == 0 and own.version or version)
    return string.format("%s v%d%s%s%s", direction, version, text, note,
        (bad or bad_length) and " (malformed)" or "")
end

-- The Info column of a packet holds its frames' texts one after another.
-- Whether a frame is the packet's first is read from the column itself:
-- every frame's text starts with "request" or "reply", and before the first
-- one the column holds TCP's text (perhaps after fenced "[TCP ...] " notes).
local function set_info(pinfo, text)
    local current, notes = tostring(pinfo.cols.info), 1
    while notes > 0 do
        current, notes = current:gsub("^%[[^%]]*%] ", "")
    end
    if current:find("^request[ :]") or current:find("^reply[ :]") then
        pinfo.cols.info:append(" | " .. text)
    else
        pinfo.cols.info:set(text)
    end
end

local function reader_name(request)
    return request and "the service" or "the client"
end

-- The length of the frame at offset. Fewer than 4 bytes there happens only
-- without TCP reassembly: dissect_frame shows them as a cut-off header. A
-- frame above the limit takes the rest of the segment, as its peer reads no
-- more.
local function frame_length(request, tvb, offset)
    local left = tvb:len() - offset
    if left < header_size then
        return header_size
    end
    local length = tvb:range(offset, header_size):le_uint()
    if length > (request and request_limit or reply_limit) then
        return left
    end
    return header_size + length
end

-- in_step says the frames were found with TCP reassembly, so a frame above
-- the limit is one the peer saw; without it, a header can be mid-frame bytes.
local function dissect_frame(request, state, in_step, tvb, pinfo, tree)
    pinfo.cols.protocol:set("encwire")
    local direction = request and "request" or "reply"
    local subtree = tree:add(encwire, tvb:range(0, tvb:len()))
    if tvb:len() < header_size then
        subtree:add(fields.direction, direction):set_generated()
        subtree:add_proto_expert_info(experts.truncated, string.format(
            "truncated at length: needs %d bytes, %d left", header_size, tvb:len()))
        subtree:append_text(": " .. direction .. " (malformed)")
        set_info(pinfo, direction .. " (malformed)")
        return tvb:len()
    end
    local length = tvb:range(0, header_size):le_uint()
    local length_item = subtree:add_le(fields.length, tvb:range(0, header_size))
    subtree:add(fields.direction, direction):set_generated()
    local limit = request and request_limit or reply_limit
    if length > limit then
        if in_step and state.cutoff[direction] == nil then
            state.cutoff[direction] = pinfo.number
        end
        length_item:add_proto_expert_info(experts.too_long, string.format(
            "frame above the protocol's limit: %d bytes, the limit is %d", length, limit))
        local info = string.format("%s: frame of %d bytes above the limit", direction, length)
        if tvb:len() > header_size then
            subtree:add(fields.unread, tvb:range(header_size))
            info = string.format("%s, %d bytes after it not read by %s", info,
                tvb:len() - header_size, reader_name(request))
        end
        subtree:append_text(": " .. info)
        set_info(pinfo, info)
        return tvb:len()
    end
    local payload = rest_of(tvb, header_size, "empty payload")
    local ok, info = pcall(dissect_payload, request, payload, subtree,
        tvb:len() < header_size + length)
    if not ok then
        subtree:add_proto_expert_info(experts.failed, tostring(info))
        info = direction .. " (unreadable)"
    end
    subtree:append_text(": " .. info)
    set_info(pinfo, info)
    return tvb:len()
end

-- A segment after a frame above the limit, in the same direction.
local function dissect_unread(request, tvb, pinfo, tree)
    pinfo.cols.protocol:set("encwire")
    local direction = request and "request" or "reply"
    local info = string.format("%s: %d bytes not read by %s (after a frame above the limit)",
        direction, tvb:len(), reader_name(request))
    local subtree = tree:add(encwire, tvb:range(0, tvb:len()), "encwire service protocol: " .. info)
    subtree:add(fields.direction, direction):set_generated()
    subtree:add(fields.unread, tvb:range(0, tvb:len()))
    set_info(pinfo, info)
end

function encwire.dissector(tvb, pinfo, tree)
    if tvb:len() == 0 then
        return 0
    end
    local state = stream_state(pinfo)
    local request = is_request(pinfo, state)
    local cutoff = state.cutoff[request and "request" or "reply"]
    if cutoff ~= nil and pinfo.number > cutoff then
        dissect_unread(request, tvb, pinfo, tree)
        return tvb:len()
    end
    local in_step = pinfo.can_desegment > 0
    dissect_tcp_pdus(tvb, tree, header_size,
        function(pdu_tvb, _, offset)
            return frame_length(request, pdu_tvb, offset)
        end,
        function(frame_tvb, frame_pinfo, frame_tree)
            return dissect_frame(request, state, in_step, frame_tvb, frame_pinfo, frame_tree)
        end)
    return tvb:len()
end

local registered_port = nil

local function register_port()
    local tcp_port = DissectorTable.get("tcp.port")
    if registered_port ~= nil then
        tcp_port:remove(registered_port, encwire)
    end
    registered_port = encwire.prefs.port
    tcp_port:add(registered_port, encwire)
end

function encwire.prefs_changed()
    if registered_port ~= encwire.prefs.port then
        register_port()
    end
end

register_port()
-- Inside TLS only by Decode As (-d tls.port==PORT,encwire): a TLS port is
-- the user's to name.
DissectorTable.get("tls.port"):add_for_decode_as(encwire)
