#pragma once

// What the service needs of systemd: the listening sockets it hands over
// (socket activation) and the state it is told (sd_notify). Without systemd
// each is a no-op, so `encwire serve` runs the same by hand.

#include <string>
#include <vector>

namespace encwire_tool {

// The listening stream sockets passed by socket activation (LISTEN_FDS for
// this process), now owned by the caller; empty when none were passed.
// std::runtime_error when the ones passed are no listening stream sockets:
// serving on them would fail every connection.
std::vector<int> systemd_listeners();

// Whether the listening socket `fd` is bound to a loopback address only
// (127.0.0.0/8, ::1, or an IPv4-mapped 127.x).
bool listens_on_loopback(int fd);

// Tells the service manager a state ("READY=1", "STOPPING=1",
// "STATUS=..."); nothing without one. Never fails the caller.
void systemd_notify(std::string const& state) noexcept;

}  // namespace encwire_tool
