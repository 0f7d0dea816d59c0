#pragma once

#include <string>
#include <system_error>
#include <type_traits>

#include <vexo/export.hpp>

namespace vexo {

// Failures of vexo's own, beside the system's errno values.
enum class network_errc : int {
    peer_closed = 1,  // the peer closed the stream inside a frame
    out_of_step,      // an earlier frame read or send stopped inside a frame
    resolver_failed,  // getaddrinfo failed, perhaps for a while; its text is in the message
    host_not_found,   // the resolver knows no such host
};

// The category of network_errc: name "vexo". peer_closed is equivalent to
// std::errc::connection_aborted, so that callers may test for either.
VEXO_EXPORT std::error_category const& network_category() noexcept;

inline std::error_code make_error_code(network_errc code) noexcept {
    return {static_cast<int>(code), network_category()};
}

// A failure of the operating system's network interface, or of a stream: a
// resolver error, a socket that cannot be bound, connected, read or written.
// code() tells which (errno values in std::generic_category(), timeouts as
// std::errc::timed_out); what() reads "<what was done>: <the code's text>".
class VEXO_EXPORT network_error_t : public std::system_error {
  public:
    network_error_t(std::error_code code, std::string const& what);
    network_error_t(network_error_t const&) = default;
    network_error_t& operator=(network_error_t const&) = default;
    ~network_error_t() override;
};

}  // namespace vexo

template <>
struct std::is_error_code_enum<vexo::network_errc> : std::true_type {};
