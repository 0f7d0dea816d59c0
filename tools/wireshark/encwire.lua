-- Wireshark dissector for the encwire service protocol (Wireshark 3.6 and
-- later; tshark -X lua_script:encwire.lua, or copy it to the personal Lua
-- plugin folder).
--
-- Each frame is a 32-bit little-endian length and its payload. A frame sent
-- to the service's port is a request, an encoded session_params_t; a frame
-- from it is a reply: a status byte, then the encoded sample_headers_t
-- (status 0) or the rejection's text (status 1). Integers are little-endian
-- at their own width, a bool or an optional's presence is one byte 0 or 1,
-- a byte string is a 32-bit length and its bytes.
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
local status_names = { [0] = "ok", [1] = "rejected" }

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
    fields[name .. ".length"] = ProtoField.uint32("encwire." .. name .. ".length", name .. " length")
    fields[name] = ProtoField.bytes("encwire." .. name, name)
end
local field_list = {}
for _, field in pairs(fields) do
    table.insert(field_list, field)
end
encwire.fields = field_list

-- Every finding is an error in a malformed frame.
local function malformed(abbrev, text)
    return ProtoExpert.new("encwire." .. abbrev, text, expert.group.MALFORMED,
        expert.severity.ERROR)
end

local experts = {
    too_long = malformed("too_long", "frame above the protocol's limit"),
    bad_profile = malformed("bad_profile", "bad encwire::profile_t value"),
    truncated = malformed("truncated", "truncated payload"),
    bad_byte = malformed("bad_byte", "a bool or presence byte other than 0 or 1"),
    left_over = malformed("left_over", "bytes left over after the value"),
    bad_status = malformed("bad_status", "a reply status other than 0 or 1"),
    failed = malformed("failed", "the dissector could not read this frame"),
}
encwire.experts = {
    experts.too_long, experts.bad_profile, experts.truncated, experts.bad_byte,
    experts.left_over, experts.bad_status, experts.failed,
}

encwire.prefs.port = Pref.uint("TCP port", default_port, "The service's TCP port")

-- Reads a payload front to back; a read past its end is flagged, naming the
-- field, and stops the reading (read returns nil from then on).
local function reader(tvb, tree)
    local r = { at = 0, size = tvb:len(), ok = true }
    function r.take(name, width)
        if not r.ok then
            return nil
        end
        if r.size - r.at < width then
            tree:add_proto_expert_info(experts.truncated, string.format(
                "truncated at %s: needs %d bytes, %d left", name, width, r.size - r.at))
            r.ok = false
            return nil
        end
        local range = tvb:range(r.at, width)
        r.at = r.at + width
        return range
    end
    return r
end

local function is_request(pinfo)
    local port = pinfo.match_uint
    if port == nil or port == 0 then
        port = encwire.prefs.port
    end
    if pinfo.dst_port == port and pinfo.src_port ~= port then
        return true
    end
    if pinfo.src_port == port then
        return false
    end
    return pinfo.dst_port == encwire.prefs.port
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

local function dissect_request(tvb, tree)
    local r = reader(tvb, tree)
    local values = {}
    local common = tree:add(fields.common, tvb:range(0, math.min(tvb:len(), 20)))
    for _, member in ipairs(common_members) do
        values["common." .. member[1]] = add_member(r, common, "common." .. member[1], member[2])
    end
    for _, member in ipairs(params_members) do
        local name, kind, optional = member[1], member[2], member[3]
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
    if r.ok and r.at < r.size then
        tree:add_proto_expert_info(experts.left_over,
            string.format("%d bytes left over after the value, at offset %d", r.size - r.at, r.at))
    end
    local profile = values.profile
    local profile_text = profile_names[profile] or ("profile " .. tostring(profile))
    if values["common.frame_rate_den"] == nil then
        return "request (malformed)"
    end
    return string.format("request %s %dx%d %d/%d fps", profile_text, values["common.width"],
        values["common.height"], values["common.frame_rate_num"], values["common.frame_rate_den"])
end

local function dissect_reply(tvb, tree)
    if tvb:len() == 0 then
        tree:add_proto_expert_info(experts.truncated, "truncated at status: an empty reply")
        return "reply (empty)"
    end
    local status_range = tvb:range(0, 1)
    local status = status_range:uint()
    local item = tree:add(fields.status, status_range)
    if status == 1 then
        local text = tvb:len() > 1 and tvb:range(1):string() or ""
        if tvb:len() > 1 then
            tree:add(fields.rejection, tvb:range(1))
        end
        return "reply: rejected: " .. text
    elseif status ~= 0 then
        item:add_proto_expert_info(experts.bad_status,
            string.format("a reply with status %d, not 0 or 1", status))
        return string.format("reply: status %d", status)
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
            break
        end
        if length > 0 then
            tree:add(fields[name], tvb:range(r.at, length))
        end
        r.at = r.at + length
        table.insert(sizes, tostring(length))
    end
    if r.ok and r.at < r.size then
        tree:add_proto_expert_info(experts.left_over,
            string.format("%d bytes left over after the value, at offset %d", r.size - r.at, r.at))
    end
    if not r.ok then
        return "reply (malformed)"
    end
    return string.format("reply: 3 headers (%s bytes)", table.concat(sizes, ", "))
end

-- The Info column of a packet holds its frames' texts one after another.
local info_packet = nil

local function set_info(pinfo, text)
    if info_packet == pinfo.number then
        pinfo.cols.info:append(" | " .. text)
    else
        info_packet = pinfo.number
        pinfo.cols.info:set(text)
    end
end

local function frame_limit(pinfo)
    return is_request(pinfo) and request_limit or reply_limit
end

local function frame_length(tvb, pinfo, offset)
    local length = tvb:range(offset, header_size):le_uint()
    if length > frame_limit(pinfo) then
        return header_size  -- the header alone: nothing past it is read
    end
    return header_size + length
end

local function dissect_frame(tvb, pinfo, tree)
    pinfo.cols.protocol:set("encwire")
    local request = is_request(pinfo)
    local length = tvb:range(0, header_size):le_uint()
    local subtree = tree:add(encwire, tvb:range(0, tvb:len()))
    local length_item = subtree:add_le(fields.length, tvb:range(0, header_size))
    subtree:add(fields.direction, request and "request" or "reply"):set_generated()
    if length > frame_limit(pinfo) then
        length_item:add_proto_expert_info(experts.too_long, string.format(
            "frame above the protocol's limit: %d bytes, the limit is %d", length,
            frame_limit(pinfo)))
        set_info(pinfo, string.format("%s: frame of %d bytes above the limit",
            request and "request" or "reply", length))
        return tvb:len()
    end
    local payload = tvb:range(header_size):tvb()
    if length == 0 then
        payload = ByteArray.new(""):tvb("empty payload")
    end
    local ok, info = pcall(request and dissect_request or dissect_reply, payload, subtree)
    if not ok then
        subtree:add_proto_expert_info(experts.failed, tostring(info))
        info = request and "request (unreadable)" or "reply (unreadable)"
    end
    subtree:append_text(": " .. info)
    set_info(pinfo, info)
    return tvb:len()
end

function encwire.dissector(tvb, pinfo, tree)
    dissect_tcp_pdus(tvb, tree, header_size, frame_length, dissect_frame)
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
