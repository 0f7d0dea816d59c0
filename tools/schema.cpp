// encwire-schema: the protocol's schema, taken from the C++ member lists,
// the table of message types (encwire/detail/messages.hpp), the "since"
// versions and fingerprints of <encwire/protocol.hpp>, and the profiles'
// names: a member or a message type added in C++ reaches every output at
// the next build.
//
//   encwire-schema [--format dissector] TEMPLATE OUTPUT
//       the Wireshark dissector: the template's lines between
//       "-- @schema begin" and "-- @schema end" replaced by the generated
//       tables, the rest copied as it is (the build's step)
//   encwire-schema --format json [OUTPUT]
//       the schema as a JSON document, what a codec in another language
//       starts from (docs/schema.md)
//   encwire-schema --format json-schema [OUTPUT]
//       a JSON Schema (2020-12) of the tool's JSON form of the values
//
// OUTPUT is standard output when absent or "-".

#include <encwire/detail/hex.hpp>
#include <encwire/detail/members.hpp>
#include <encwire/detail/messages.hpp>
#include <encwire/encwire.hpp>
#include <encwire/json.hpp>
#include <encwire/protocol.hpp>
#include <vexo/frame.hpp>
#include <vexo/message.hpp>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace encwire_schema {

template <class T>
struct is_optional_t : std::false_type {};
template <class T>
struct is_optional_t<std::optional<T>> : std::true_type {};

// The dissector's name of a fixed-width member type.
template <class T>
char const* kind_of() {
    if constexpr (std::is_same_v<T, bool>) {
        return "bool";
    } else if constexpr (std::is_same_v<T, encwire::profile_t>) {
        return "profile";
    } else if constexpr (std::is_same_v<T, std::uint8_t>) {
        return "u8";
    } else if constexpr (std::is_same_v<T, std::uint16_t>) {
        return "u16";
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
        return "u32";
    } else {
        static_assert(std::is_same_v<T, std::uint64_t>,
                      "the dissector reads bool, profile_t and unsigned integers of 8 to 64 bits "
                      "in a session; teach it the new member type (tools/wireshark/encwire.lua.in "
                      "and kind_of here)");
        return "u64";
    }
}

template <class T>
std::size_t width_of() {
    return std::is_same_v<T, encwire::profile_t> ? 4 : sizeof(T);
}

// The members of session_params_t, a nested part as a "struct" entry with
// its own members and its size.
std::string session_members() {
    std::ostringstream out;
    auto const& since = vexo::message_traits_t<encwire::session_params_t>::since;
    encwire::session_params_t const value;
    std::size_t index = 0;
    out << "local params_members = {\n";
    encwire::detail::for_each_member(value, [&](char const* name, auto const& member) {
        using member_t = std::decay_t<decltype(member)>;
        out << "    { \"" << name << "\", ";
        if constexpr (encwire::detail::has_members_v<member_t>) {
            std::size_t size = 0;
            std::ostringstream inner;
            encwire::detail::visit_members(member, [&](char const* part, auto const& field) {
                using field_t = std::decay_t<decltype(field)>;
                inner << "        { \"" << part << "\", \"" << kind_of<field_t>() << "\" },\n";
                size += width_of<field_t>();
            });
            out << "\"struct\", size = " << size << ", members = {\n" << inner.str() << "    }";
        } else if constexpr (is_optional_t<member_t>::value) {
            out << '"' << kind_of<typename member_t::value_type>() << "\", optional = true";
        } else {
            out << '"' << kind_of<member_t>() << '"';
        }
        out << ", since = " << since.at(index++) << " },\n";
    });
    out << "}\n";
    return out.str();
}

std::string header_members() {
    std::ostringstream out;
    encwire::sample_headers_t const value;
    out << "local header_names = {";
    char const* separator = " ";
    encwire::detail::for_each_member(value, [&](char const* name, auto const& member) {
        static_assert(std::is_same_v<std::decay_t<decltype(member)>, std::vector<std::uint8_t>>,
                      "the dissector reads a reply's headers as byte strings only");
        out << separator << '"' << name << '"';
        separator = ", ";
    });
    out << " }\n";
    return out.str();
}

template <class T>
std::string fingerprints() {
    std::ostringstream out;
    using traits = vexo::message_traits_t<T>;
    out << "    [" << traits::type << "] = { version = " << traits::version << ", fingerprints = {";
    char const* separator = " ";
    for (std::uint16_t version = 1; version <= traits::version; ++version) {
        out << separator << '[' << version
            << "] = " << encwire::detail::hex32(vexo::fingerprint<T>(version));
        separator = ", ";
    }
    out << " } },\n";
    return out.str();
}

std::string tables() {
    std::ostringstream out;
    out << "-- Generated by encwire-schema from the C++ member lists: do not edit here.\n";
    out << "local profile_names = {\n";
    for (encwire::profile_t const profile : encwire::all_profiles) {
        out << "    [" << static_cast<int>(profile) << "] = \"" << encwire::to_string(profile)
            << "\",\n";
    }
    out << "}\n";
    out << "-- The version of each message type this dissector reads, and each of its\n"
           "-- versions' layout fingerprints.\n";
    out << "local known_types = {\n";
    encwire::detail::for_each_message(
        [&out](auto tag) { out << fingerprints<typename decltype(tag)::type>(); });
    out << "}\n";
    out << "-- The members of session_params_t in wire order: name, kind, whether optional,\n"
           "-- and the version that added it.\n";
    out << session_members() << header_members();
    return out.str();
}

using json_t = nlohmann::ordered_json;

// A member type as the documents name it: one of the codec's primitives,
// or a struct or an enumeration that they define.
template <class T>
std::string type_name() {
    if constexpr (std::is_same_v<T, bool>) {
        return "bool";
    } else if constexpr (std::is_enum_v<T>) {
        static_assert(std::is_same_v<T, encwire::profile_t>,
                      "encwire-schema names the values of profile_t only: teach enumerations() "
                      "and the JSON Schema this enumeration");
        return "profile_t";
    } else if constexpr (std::is_integral_v<T>) {
        return (std::is_signed_v<T> ? "i" : "u") + std::to_string(8 * sizeof(T));
    } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
        return "bytes";
    } else {
        static_assert(vexo::has_member_list_v<T>,
                      "encwire-schema reads bool, integers, profile_t, byte vectors, optionals "
                      "and structs with a member list: teach it this member's type");
        return vexo::member_list_t<T>::name;
    }
}

// A value as the tool's JSON form writes it: bytes as hex.
template <class T>
json_t json_of(T const& value) {
    if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
        return encwire::detail::to_hex(value);
    } else {
        return json_t(value);
    }
}

// A member: name, type, optional, since, default (null for an empty
// optional).
template <class T, class Entry>
json_t member_json(Entry const& entry, T const& defaults) {
    auto const& value = defaults.*(entry.pointer);
    using member_t = std::decay_t<decltype(value)>;
    json_t member;
    member["name"] = entry.name;
    if constexpr (is_optional_t<member_t>::value) {
        member["type"] = type_name<typename member_t::value_type>();
        member["optional"] = true;
        member["default"] = value ? json_of(*value) : json_t(nullptr);
    } else {
        member["type"] = type_name<member_t>();
        member["optional"] = false;
        member["default"] = json_of(value);
    }
    member["since"] = entry.since;
    return member;
}

template <class T>
json_t members_of() {
    json_t members = json_t::array();
    T const defaults;
    std::apply(
        [&](auto const&... entry) { (members.push_back(member_json(entry, defaults)), ...); },
        vexo::member_list_t<T>::members);
    return members;
}

// Calls f(part) with a default value of each struct nested in T's members,
// deepest first, each once.
template <class T, class F>
void for_each_part(F&& f) {
    T const defaults;
    vexo::for_each_member(defaults, [&](char const*, auto const& member) {
        using member_t = std::decay_t<decltype(member)>;
        if constexpr (vexo::has_member_list_v<member_t>) {
            for_each_part<member_t>(f);
            f(member);
        }
    });
}

// The structs the message types hold, each once, by name.
json_t structs() {
    json_t out = json_t::array();
    std::vector<std::string> seen;
    encwire::detail::for_each_message([&](auto tag) {
        for_each_part<typename decltype(tag)::type>([&](auto const& part) {
            using part_t = std::decay_t<decltype(part)>;
            std::string const name = vexo::member_list_t<part_t>::name;
            if (std::find(seen.begin(), seen.end(), name) == seen.end()) {
                seen.push_back(name);
                json_t entry;
                entry["name"] = name;
                entry["members"] = members_of<part_t>();
                out.push_back(entry);
            }
        });
    });
    return out;
}

json_t enumerations() {
    json_t values = json_t::array();
    for (encwire::profile_t const profile : encwire::all_profiles) {
        values.push_back(
            {{"name", encwire::to_string(profile)}, {"value", static_cast<int>(profile)}});
    }
    json_t profile;
    profile["name"] = "profile_t";
    profile["type"] = "i32";
    profile["description"] =
        "The HEVC profile, its general_profile_idc; a value that is none of these is malformed "
        "on the wire.";
    profile["values"] = values;
    return json_t::array({profile});
}

template <class T>
json_t message_type_json() {
    using row = encwire::detail::message_row_t<T>;
    using traits = vexo::message_traits_t<T>;
    json_t versions = json_t::array();
    for (std::uint16_t version = 1; version <= traits::version; ++version) {
        versions.push_back({{"version", version},
                            {"fingerprint", encwire::detail::hex32(vexo::fingerprint<T>(version))},
                            {"members", vexo::detail::elements_at<T>(version)}});
    }
    json_t type;
    type["name"] = vexo::member_list_t<T>::name;
    type["description"] = row::description;
    type["message_type"] = traits::type;
    type["version"] = traits::version;
    type["versions"] = versions;
    type["frame_limit"] = row::frame_limit;
    type["tool_name"] = row::tool_name;
    type["python_name"] = row::python_name;
    type["members"] = members_of<T>();
    return type;
}

std::string frame_hex(void (*append)(std::vector<std::uint8_t>&)) {
    std::vector<std::uint8_t> frame;
    append(frame);
    return encwire::detail::to_hex(frame);
}

std::string health_reply_hex(encwire::health_status_t status) {
    std::vector<std::uint8_t> frame;
    encwire::append_health_reply(frame, status);
    return encwire::detail::to_hex(frame);
}

// The document of docs/schema.md.
json_t schema_document() {
    json_t doc;
    doc["document"] = "encwire protocol schema";
    doc["document_version"] = 1;
    doc["description"] =
        "The encwire service protocol's message types as this build writes and reads them, "
        "made by encwire-schema from the C++ member lists; docs/schema.md describes each part.";
    doc["protocol"] = {{"name", "encwire"},
                       {"version", encwire::protocol_version},
                       {"schema", encwire::protocol_schema},
                       {"schema_text", "EW"},
                       {"default_port", encwire::default_port}};
    doc["encoding"] = {
        {"byte_order", "little-endian"},
        {"bool", "1 byte, 0 or 1; any other byte is malformed"},
        {"integers",
         "u8, u16, u32, u64 and i8, i16, i32, i64 at their own width; signed ones in "
         "two's complement"},
        {"enumerations",
         "the value as an i32; a value that is none of the enumeration's is "
         "malformed"},
        {"optional", "a presence byte, 0 or 1, then the value when it is 1"},
        {"bytes", "a u32 length, then that many bytes"},
        {"struct", "its members in order, nothing between or around"},
        {"body", "exactly one value: bytes left over are malformed"}};
    doc["frame"] = {{"length", "u32"},
                    {"description",
                     "a u32 length, then that many bytes, one message: the message header, then "
                     "its body"}};
    doc["message_header"] = {
        {"size", vexo::message_header_size},
        {"fields", json_t::array({{{"name", "schema"}, {"type", "u16"}},
                                  {{"name", "message_type"}, {"type", "u16"}},
                                  {{"name", "version"}, {"type", "u16"}},
                                  {{"name", "fingerprint"}, {"type", "u32"}},
                                  {{"name", "body_length"}, {"type", "u32"}}})},
        {"versions",
         "a body of the reader's version with its fingerprint: read whole; of an older version "
         "with that version's fingerprint: the members whose since is at most the version, the "
         "others at their defaults; of a later version: the members known, the rest of the "
         "body skipped; version 0, or a known version with another fingerprint: refused"}};
    json_t types = json_t::array();
    encwire::detail::for_each_message(
        [&types](auto tag) { types.push_back(message_type_json<typename decltype(tag)::type>()); });
    doc["message_types"] = types;
    doc["structs"] = structs();
    doc["enumerations"] = enumerations();
    json_t statuses = json_t::array();
    for (unsigned value = 0;; ++value) {
        auto const status = static_cast<encwire::reply_status_t>(value);
        std::string const name = encwire::reply_status_name(status);
        if (name == "unknown") {
            break;
        }
        json_t entry = {{"value", value}, {"name", name}};
        entry["body"] = status == encwire::reply_status_t::ok ? "sample_headers_t" : "text";
        statuses.push_back(entry);
    }
    doc["reply"] = {
        {"message_type", static_cast<unsigned>(encwire::message_type_t::session_reply)},
        {"description",
         "a status byte, then for ok a sample_headers_t at the header's version, for any other "
         "status the service's text (UTF-8) to the end of the body"},
        {"statuses", statuses}};
    doc["health"] = {
        {"request",
         {{"message_type", static_cast<unsigned>(encwire::message_type_t::health_request)},
          {"frame", frame_hex(encwire::append_health_request)}}},
        {"reply",
         {{"message_type", static_cast<unsigned>(encwire::message_type_t::health_reply)},
          {"frames",
           {{"serving", health_reply_hex(encwire::health_status_t::serving)},
            {"draining", health_reply_hex(encwire::health_status_t::draining)}}}}}};
    return doc;
}

// The JSON Schema of one member's JSON value.
template <class T>
json_t value_schema() {
    if constexpr (std::is_same_v<T, bool>) {
        return {{"type", "boolean"}};
    } else if constexpr (std::is_enum_v<T>) {
        static_assert(std::is_same_v<T, encwire::profile_t>);
        return {{"$ref", "#/$defs/profile_t"}};
    } else if constexpr (std::is_integral_v<T>) {
        return {{"type", "integer"},
                {"minimum", std::numeric_limits<T>::min()},
                {"maximum", std::numeric_limits<T>::max()}};
    } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
        return {{"$ref", "#/$defs/hex"}};
    } else {
        return {{"$ref", std::string("#/$defs/") + vexo::member_list_t<T>::name}};
    }
}

// An object of T's members: those always written are required; an empty
// optional is left out (null is read as empty too).
template <class T>
json_t object_schema(char const* description) {
    json_t properties = json_t::object();
    json_t required = json_t::array();
    T const defaults;
    vexo::for_each_member(defaults, [&](char const* name, auto const& member) {
        using member_t = std::decay_t<decltype(member)>;
        if constexpr (is_optional_t<member_t>::value) {
            properties[name] = value_schema<typename member_t::value_type>();
        } else {
            properties[name] = value_schema<member_t>();
            required.push_back(name);
        }
    });
    json_t schema;
    schema["description"] = description;
    schema["type"] = "object";
    schema["properties"] = properties;
    schema["required"] = required;
    schema["additionalProperties"] = false;
    return schema;
}

// A JSON Schema of what the tool writes: each message type's value, a
// reply's body, and each as `decode --framed` shows it.
json_t json_schema() {
    json_t defs = json_t::object();
    json_t names = json_t::array();
    json_t numbers = json_t::array();
    for (encwire::profile_t const profile : encwire::all_profiles) {
        names.push_back(encwire::to_string(profile));
        numbers.push_back(static_cast<int>(profile));
    }
    defs["profile_t"] = {{"description", "A profile's name, or its number"},
                         {"anyOf", json_t::array({{{"enum", names}}, {{"enum", numbers}}})}};
    defs["hex"] = {{"description", "Bytes as hex, two digits a byte (written lowercase)"},
                   {"type", "string"},
                   {"pattern", "^([0-9a-fA-F]{2})*$"}};
    json_t bodies = json_t::array();
    encwire::detail::for_each_message([&](auto tag) {
        using message_t = typename decltype(tag)::type;
        for_each_part<message_t>([&](auto const& part) {
            using part_t = std::decay_t<decltype(part)>;
            defs[vexo::member_list_t<part_t>::name] =
                object_schema<part_t>("A part of the messages");
        });
        std::string const name = vexo::member_list_t<message_t>::name;
        defs[name] =
            object_schema<message_t>(encwire::detail::message_row_t<message_t>::description);
        bodies.push_back({{"$ref", "#/$defs/" + name}});
    });
    json_t const text_statuses = json_t::array({"version_not_supported", "malformed", "busy"});
    defs["reply"] = {
        {"description", "A reply's body: its status, and the headers or the service's text"},
        {"oneOf",
         json_t::array(
             {{{"type", "object"},
               {"properties",
                {{"status", {{"const", "ok"}}},
                 {"headers", {{"$ref", "#/$defs/sample_headers_t"}}}}},
               {"required", json_t::array({"status", "headers"})},
               {"additionalProperties", false}},
              {{"type", "object"},
               {"properties",
                {{"status", {{"const", "rejected"}}}, {"rejection", {{"type", "string"}}}}},
               {"required", json_t::array({"status", "rejection"})},
               {"additionalProperties", false}},
              {{"type", "object"},
               {"properties",
                {{"status", {{"enum", text_statuses}}}, {"text", {{"type", "string"}}}}},
               {"required", json_t::array({"status", "text"})},
               {"additionalProperties", false}}})}};
    bodies.push_back({{"$ref", "#/$defs/reply"}});
    defs["message_header"] = {
        {"description", "A frame's message header; null for a frame of protocol version 1"},
        {"type", "object"},
        {"properties",
         {{"schema", {{"const", "EW"}}},
          {"type", {{"type", "integer"}, {"minimum", 0}, {"maximum", 65535}}},
          {"version", {{"type", "integer"}, {"minimum", 0}, {"maximum", 65535}}},
          {"fingerprint", {{"type", "string"}, {"pattern", "^0x[0-9a-f]{8}$"}}},
          {"body_length", {{"type", "integer"}, {"minimum", 0}, {"maximum", 4294967295u}}}}},
        {"required", json_t::array({"schema", "type", "version", "fingerprint", "body_length"})},
        {"additionalProperties", false}};
    json_t forms = bodies;
    for (json_t const& body : bodies) {
        forms.push_back({{"description", "A captured frame, as decode --framed shows it"},
                         {"type", "object"},
                         {"properties",
                          {{"header",
                            {{"oneOf", json_t::array({{{"$ref", "#/$defs/message_header"}},
                                                      {{"type", "null"}}})}}},
                           {"body", body}}},
                         {"required", json_t::array({"header", "body"})},
                         {"additionalProperties", false}});
    }
    json_t schema;
    schema["$schema"] = "https://json-schema.org/draft/2020-12/schema";
    schema["$id"] = "urn:encwire:json-form";
    schema["title"] = "The encwire tool's JSON form of the protocol's values";
    schema["description"] =
        "What encwire decode writes (and encode and send read): a message type's value, a "
        "reply's body, or either as a captured frame. Made by encwire-schema --format "
        "json-schema from the C++ member lists.";
    schema["oneOf"] = forms;
    schema["$defs"] = defs;
    return schema;
}

// The dissector from its template.
int write_dissector(std::string const& template_file, std::string const& output) {
    std::ifstream in(template_file);
    if (!in) {
        std::cerr << "encwire-schema: cannot read " << template_file << '\n';
        return 1;
    }
    std::ostringstream out;
    std::string line;
    bool inside = false;
    bool replaced = false;
    while (std::getline(in, line)) {
        if (line == "-- @schema begin") {
            inside = true;
            out << tables();
        } else if (line == "-- @schema end") {
            inside = false;
            replaced = true;
        } else if (!inside) {
            out << line << '\n';
        }
    }
    if (!replaced || inside) {
        std::cerr << "encwire-schema: " << template_file
                  << " lacks the lines \"-- @schema begin\" and \"-- @schema end\"\n";
        return 1;
    }
    std::ofstream file(output, std::ios::binary | std::ios::trunc);
    file << out.str();
    if (!file.flush()) {
        std::cerr << "encwire-schema: cannot write " << output << '\n';
        return 1;
    }
    return 0;
}

int write_text(std::string const& text, std::string const& output) {
    if (output.empty() || output == "-") {
        std::cout << text;
        return std::cout.flush() ? 0 : 1;
    }
    std::ofstream file(output, std::ios::binary | std::ios::trunc);
    file << text;
    if (!file.flush()) {
        std::cerr << "encwire-schema: cannot write " << output << '\n';
        return 1;
    }
    return 0;
}

int run(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string format = "dissector";
    if (args.size() >= 2 && args[0] == "--format") {
        format = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    if (format == "dissector" && args.size() == 2) {
        return write_dissector(args[0], args[1]);
    }
    if ((format == "json" || format == "json-schema") && args.size() <= 1) {
        nlohmann::ordered_json const document =
            format == "json" ? schema_document() : json_schema();
        return write_text(document.dump(2) + "\n", args.empty() ? "" : args[0]);
    }
    std::cerr << "usage: encwire-schema [--format dissector] TEMPLATE OUTPUT\n"
                 "       encwire-schema --format json|json-schema [OUTPUT]\n";
    return 2;
}

}  // namespace encwire_schema

int main(int argc, char** argv) {
    try {
        return encwire_schema::run(argc, argv);
    } catch (std::exception const& error) {
        std::cerr << "encwire-schema: " << error.what() << '\n';
        return 1;
    }
}
