#pragma once

// The one exchange of the clients: a request frame sent over a stream_t
// and its reply frame read back, by a deadline, with what the retry loop
// needs to know of a failure (retry_loop.hpp's attempt_state_t). client_t
// runs it for itself, for tls_client_t and for `encwire send`. Not
// installed; nothing here is exported.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <encwire/transport.hpp>
#include <vexo/bytes.hpp>
#include <vexo/endpoint.hpp>
#include "retry_loop.hpp"

namespace encwire::detail {

// A message for wrapping: without the "encwire: " that it may start with.
std::string inner(char const* what);

// A stream to `to`, open by `deadline`. A stream_error_t tells `state`
// whether the peer refused (never tried again) or cut the opening.
std::unique_ptr<stream_t> open_stream(connector_t const& connector, vexo::endpoint_t const& to,
                                      stream_t::deadline_t deadline, attempt_state_t& state);

// The first of `candidates` that opens, tried in turn by the one deadline,
// its endpoint in `peer`. A refusal ends it: another address of the same
// service would say the same.
std::unique_ptr<stream_t> open_first(connector_t const& connector,
                                     std::vector<vexo::endpoint_t> const& candidates,
                                     stream_t::deadline_t deadline, attempt_state_t& state,
                                     vexo::endpoint_t& peer);

// The next frame's payload from `stream`, by `deadline`, or nothing when
// the peer closed the stream between frames. A length above `limit` raises
// vexo::parse_error_t before any of its payload is read; a close inside the
// frame, vexo::network_error_t (network_errc::peer_closed). The payload's
// storage grows with the bytes that arrive, never ahead of them to the
// length a peer announced. Reads no byte past the frame.
std::optional<vexo::bytes_t> receive_frame(stream_t& stream, std::size_t limit,
                                           stream_t::deadline_t deadline);

// Sends `frame`, a whole request frame, over `stream` (opened to `peer`
// first when there is none, or the service has closed or reset the one
// kept), and returns its reply frame's payload, all by `deadline`. `state`
// tells whether the request left and whether the peer refused. After any
// failure the stream is dropped: a reply still owed to this request must
// never reach the next one.
vexo::bytes_t exchange(connector_t const& connector, std::unique_ptr<stream_t>& stream,
                       vexo::endpoint_t const& peer, vexo::bytes_t const& frame,
                       stream_t::deadline_t deadline, attempt_state_t& state);

}  // namespace encwire::detail
