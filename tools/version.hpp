#pragma once

#include <string>

namespace encwire_tool {

// "encwire X.Y.Z (libencwire_X_Y_Z.so, libencbase_X_Y_Z.so, libvexo_X_Y_Z.so)":
// the versions of the libraries this process runs with, read from the
// files the dynamic linker loaded, not from the tool's own build.
// Then protocol_text().
std::string version_text();

// "protocol version 2", then for each message type its number, the version
// this build writes and that version's layout fingerprint, a line each
// (no newline after the last).
std::string protocol_text();

}  // namespace encwire_tool
