-- luacheck: the Wireshark dissector, which runs with Wireshark's Lua API as
-- its globals and defines none of its own.
std = "lua52"
read_globals = {
    "base", "ByteArray", "DESEGMENT_ONE_MORE_SEGMENT", "Dissector", "DissectorTable",
    "dissect_tcp_pdus", "expert", "Field", "ftypes", "get_version", "Pref", "Proto",
    "ProtoExpert", "ProtoField", "register_postdissector", "Tvb", "TvbRange",
}
max_line_length = 100
