#pragma once

#include <string>

namespace encwire_tool {

// "encwire 1.0.0 (libencwire_1_0_0.so, libencbase_1_0_0.so, libvexo_1_0_0.so)":
// the versions of the libraries this process runs with, read from the
// files the dynamic linker loaded, not from the tool's own build.
// Then protocol_text().
std::string version_text();

// "protocol version 2", then for each message type its number, the version
// this build writes and that version's layout fingerprint, a line each
// (no newline after the last).
std::string protocol_text();

}  // namespace encwire_tool
