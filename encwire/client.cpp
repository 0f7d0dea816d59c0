#include <encwire/client.hpp>

#include <optional>
#include <system_error>

#include <vexo/codec.hpp>
#include <vexo/frame.hpp>
#include <vexo/network_error.hpp>
#include <vexo/parse_error.hpp>
#include <vexo/resolve.hpp>

namespace encwire {

namespace {

using deadline_t = std::optional<std::chrono::steady_clock::time_point>;

// A connection to `to` made by `deadline`, if any.
vexo::connection_t connect_by(vexo::endpoint_t const& to, deadline_t deadline) {
    std::chrono::milliseconds left(0);
    if (deadline) {
        left = std::chrono::ceil<std::chrono::milliseconds>(*deadline -
                                                            std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            throw vexo::network_error_t(std::make_error_code(std::errc::timed_out),
                                        "encwire: cannot connect to " + vexo::to_string(to));
        }
    }
    vexo::socket_layer_t sockets;
    return sockets.connect(to, left);
}

}  // namespace

protocol_error_t::protocol_error_t(std::string const& what) : std::runtime_error(what) {}

protocol_error_t::~protocol_error_t() = default;

client_t::client_t(std::string const& host_port, std::chrono::milliseconds timeout)
    : client_t(vexo::resolve(vexo::parse_host_port(host_port)), timeout) {}

client_t::client_t(std::vector<vexo::endpoint_t> const& candidates,
                   std::chrono::milliseconds timeout)
    : timeout_(timeout) {
    set_timeout(timeout);
    if (candidates.empty()) {
        throw vexo::network_error_t(std::make_error_code(std::errc::address_not_available),
                                    "encwire: no endpoint to connect to");
    }
    // One deadline for all the attempts.
    auto const deadline = vexo::deadline_after(timeout);
    for (std::size_t i = 0;; ++i) {
        try {
            connection_ = connect_by(candidates[i], deadline);
            peer_ = candidates[i];
            return;
        } catch (vexo::network_error_t const&) {
            if (i + 1 == candidates.size()) {
                throw;
            }
        }
    }
}

client_t::client_t(client_t&& other) noexcept = default;

client_t& client_t::operator=(client_t&& other) noexcept = default;

client_t::~client_t() = default;

vexo::endpoint_t const& client_t::peer() const noexcept {
    return peer_;
}

void client_t::set_timeout(std::chrono::milliseconds timeout) {
    if (timeout.count() < 0) {
        throw std::invalid_argument("encwire: a timeout of " + std::to_string(timeout.count()) +
                                    " ms is negative; 0 waits forever");
    }
    timeout_ = timeout;
}

namespace {

// A message for wrapping: without the "encwire: " that it may start with.
std::string inner(char const* what) {
    std::string text = what;
    std::string const prefix = "encwire: ";
    return text.compare(0, prefix.size(), prefix) == 0 ? text.substr(prefix.size()) : text;
}

// Sends a request frame built in place on `connection`, connecting to
// `peer` first if it was closed, and reads its reply, all within `timeout`
// (zero: no limit). After any failure but a whole reply that does not parse,
// the connection is closed: a reply still owed to this request must never
// reach the next one.
reply_t exchange(vexo::connection_t& connection, vexo::endpoint_t const& peer,
                 std::vector<std::uint8_t>& frame, std::chrono::milliseconds timeout) {
    deadline_t const deadline = vexo::deadline_after(timeout);
    if (!connection.is_open()) {
        connection = connect_by(peer, deadline);
    }
    std::optional<std::vector<std::uint8_t>> reply;
    try {
        connection.set_deadline(deadline);
        connection.send_frame_in_place(frame);
        reply = connection.receive_frame(reply_limit);
    } catch (vexo::parse_error_t const& error) {
        connection.close();
        throw protocol_error_t("encwire: the service's reply: " + inner(error.what()));
    } catch (vexo::network_error_t const& error) {
        connection.close();
        if (error.code() == vexo::network_errc::peer_closed) {
            throw protocol_error_t("encwire: the service closed the connection inside its reply");
        }
        throw;
    } catch (...) {
        connection.close();
        throw;
    }
    if (!reply) {
        connection.close();
        throw protocol_error_t("encwire: the service closed the connection without a reply");
    }
    // A whole reply frame leaves the stream in step, whatever it holds; a
    // reply_error_t (the service could not read this version) passes as it
    // is.
    try {
        return parse_reply(reply->data(), reply->size());
    } catch (vexo::parse_error_t const& error) {
        throw protocol_error_t("encwire: the service's reply: " + inner(error.what()));
    }
}

}  // namespace

reply_t client_t::request(session_params_t const& params) {
    std::vector<std::uint8_t> frame;
    append_request(frame, params);
    return exchange(connection_, peer_, frame, timeout_);
}

reply_t client_t::request_raw(std::uint8_t const* payload, std::size_t size) {
    std::vector<std::uint8_t> frame;
    frame.reserve(vexo::frame_header_size + size);
    vexo::begin_frame(frame);
    frame.insert(frame.end(), payload, payload + size);
    return exchange(connection_, peer_, frame, timeout_);
}

}  // namespace encwire
