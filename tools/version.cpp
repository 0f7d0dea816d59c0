/*
 * Builds a report of which library files the process has loaded and which message formats it
 * speaks. version_text passes the address of a function from each library to file_of, reads the
 * release from the first file's name with version_in, and appends protocol_text. A failed lookup
 * leaves a gap or "(unknown version)" in the text and raises no error.
 */
#include "version.hpp"

#include <dlfcn.h>

#include <encwire/detail/hex.hpp>
#include <encwire/encwire.hpp>
#include <encwire/protocol.hpp>

#include <string>

#include <vexo/local_interfaces.hpp>
#include <vexo/message.hpp>

namespace encwire_tool {

namespace {

// The file that holds `symbol`, without its folder; "" when unknown.
std::string file_of(void const* symbol) {
    Dl_info info{};
    // dladdr returns 0 when no loaded object holds the address. The name is tested as well,
    // because a std::string must not be built from a null pointer.
    if (::dladdr(symbol, &info) == 0 || info.dli_fname == nullptr) {
        return {};
    }
    std::string path = info.dli_fname;
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole name is kept.
    return path.substr(path.rfind('/') + 1);
}

// "X.Y.Z" from "libencwire_X_Y_Z.so"; "" when the name says no version.
std::string version_in(std::string const& file) {
    std::size_t const end = file.rfind(".so");
    std::size_t const start = file.find('_');
    if (end == std::string::npos || start == std::string::npos || start > end) {
        return {};
    }
    // For "libencwire_1_2_3.so", start is 10 and end is 16: the five characters from 11 on are
    // "1_2_3", returned as "1.2.3".
    std::string version = file.substr(start + 1, end - start - 1);
    for (char& c : version) {
        if (c == '_') {
            c = '.';
        }
    }
    return version;
}

}  // namespace

std::string version_text() {
    // A function of each library, by address: the dynamic linker knows
    // which file it came from.
    std::string const encwire_file =
        file_of(reinterpret_cast<void const*>(&encwire::default_endpoints));
    std::string const encbase_file = file_of(reinterpret_cast<void const*>(
        &vexo::tuple_mapping_t<encbase::common_session_params_t>::to_tuple));
    std::string const vexo_file = file_of(reinterpret_cast<void const*>(&vexo::local_interfaces));
    // Only this library's release is spelled out; the other two show theirs through their file
    // names.
    std::string const version = version_in(encwire_file);
    return "encwire " + (version.empty() ? std::string("(unknown version)") : version) + " (" +
           encwire_file + ", " + encbase_file + ", " + vexo_file + ")\n" + protocol_text();
}

std::string protocol_text() {
    // Generic in `traits`, since each message has a traits type of its own. It adds no newline,
    // which leaves the separators to the caller.
    auto const line = [](char const* name, auto const& traits, std::uint32_t fingerprint) {
        return std::string("  ") + name + ": type " + std::to_string(traits.type) + ", version " +
               std::to_string(traits.version) + ", fingerprint " +
               encwire::detail::hex32(fingerprint);
    };
    return "protocol version " + std::to_string(encwire::protocol_version) + "\n" +
           line("session request", vexo::message_traits_t<encwire::session_params_t>(),
                vexo::fingerprint<encwire::session_params_t>()) +
           "\n" +
           line("session reply", vexo::message_traits_t<encwire::sample_headers_t>(),
                vexo::fingerprint<encwire::sample_headers_t>()) +
           "\n" +
           line("call request", vexo::message_traits_t<encwire::call_request_t>(),
                vexo::fingerprint<encwire::call_request_t>()) +
           "\n" +
           line("call reply", vexo::message_traits_t<encwire::call_reply_t>(),
                vexo::fingerprint<encwire::call_reply_t>());
}

}  // namespace encwire_tool
