/*
 * Runs one request and reply over a stream_t, opening the stream when there is none fit for use.
 * The caller owns the stream between calls, and a failed exchange leaves it null, so that the next
 * one starts on a new connection. One deadline is handed down to each step, which makes it a
 * budget for the whole exchange and not a limit per read. Failures are sorted by exception type
 * and by the flags in attempt_state_t, and with_retries decides from these whether to try again.
 */
#include "exchange.hpp"

#include <algorithm>
#include <utility>

#include <encwire/client.hpp>
#include <encwire/protocol.hpp>
#include <vexo/frame.hpp>
#include <vexo/network_error.hpp>
#include <vexo/parse_error.hpp>

namespace encwire::detail {

namespace {

// What a reply's storage grows by at least, and at most past what arrived.
constexpr std::size_t receive_chunk = std::size_t{16} * 1024;

// exchange looks for this peer_closed code to tell a reply cut short from other network failures.
[[noreturn]] void throw_closed_inside(stream_t const& stream) {
    throw vexo::network_error_t(vexo::network_errc::peer_closed,
                                "encwire: receive from " + vexo::to_string(stream.peer()));
}

// Fills data[0, size) from `stream`. False when the stream ended before the
// first byte; a close after it raises.
bool read_exact(stream_t& stream, std::uint8_t* data, std::size_t size,
                stream_t::deadline_t deadline) {
    // For a size of 8, reads of 3 and 5 return true, a first read of 0 returns false, and a read
    // of 3 followed by 0 raises.
    for (std::size_t done = 0; done < size;) {
        std::size_t const got = stream.read(data + done, size - done, deadline);
        if (got == 0) {
            if (done == 0) {
                return false;
            }
            throw_closed_inside(stream);
        }
        done += got;
    }
    return true;
}

}  // namespace

// Keeps a wrapped message from naming the library twice. A text shorter than the prefix is
// compared as far as it goes and returned whole.
std::string inner(char const* what) {
    std::string text = what;
    std::string const prefix = "encwire: ";
    return text.compare(0, prefix.size(), prefix) == 0 ? text.substr(prefix.size()) : text;
}

std::unique_ptr<stream_t> open_stream(connector_t const& connector, vexo::endpoint_t const& to,
                                      stream_t::deadline_t deadline, attempt_state_t& state) {
    std::unique_ptr<stream_t> stream = connector.connect(to, deadline);
    try {
        stream->open();
    } catch (stream_error_t const& error) {
        state.refused = error.refused();
        throw;
    }
    return stream;
}

std::unique_ptr<stream_t> open_first(connector_t const& connector,
                                     std::vector<vexo::endpoint_t> const& candidates,
                                     stream_t::deadline_t deadline, attempt_state_t& state,
                                     vexo::endpoint_t& peer) {
    // The loop has no end test: it leaves by the return or by rethrowing the last candidate's
    // error, so `candidates` must not be empty. A candidate that uses up the shared deadline
    // leaves no time for those after it.
    for (std::size_t i = 0;; ++i) {
        try {
            std::unique_ptr<stream_t> stream =
                open_stream(connector, candidates[i], deadline, state);
            peer = candidates[i];
            return stream;
        } catch (stream_error_t const&) {
            throw;  // the service answered: another of its addresses would say the same
        } catch (vexo::network_error_t const&) {
            if (i + 1 == candidates.size()) {
                throw;
            }
        }
    }
}

std::optional<vexo::bytes_t> receive_frame(stream_t& stream, std::size_t limit,
                                           stream_t::deadline_t deadline) {
    std::uint8_t header[vexo::frame_header_size];
    if (!read_exact(stream, header, sizeof header, deadline)) {
        return std::nullopt;
    }
    vexo::frame_reader_t reader(limit);
    reader.feed(header, sizeof header);
    if (reader.next()) {  // a frame with no payload
        return vexo::bytes_t();
    }
    std::size_t const size = reader.missing();
    vexo::bytes_t payload;
    for (std::size_t have = 0; have < size;) {
        // Grows only when full, by doubling: a payload of 100000 bytes gets storage of 16384,
        // 32768, 65536 and then 100000, where `size` caps it.
        if (have == payload.size()) {
            payload.resize(std::min(size, have + std::max(have, receive_chunk)));
        }
        std::size_t const got = stream.read(payload.data() + have, payload.size() - have, deadline);
        if (got == 0) {
            throw_closed_inside(stream);
        }
        have += got;
    }
    return payload;
}

vexo::bytes_t exchange(connector_t const& connector, std::unique_ptr<stream_t>& stream,
                       vexo::endpoint_t const& peer, vexo::bytes_t const& frame,
                       stream_t::deadline_t deadline, attempt_state_t& state) {
    state.sent = false;
    // A kept stream that the service closed while idle is replaced before anything is sent, so
    // this costs no attempt.
    if (stream && !stream->is_quiet()) {
        stream.reset();
    }
    if (!stream) {
        stream = open_stream(connector, peer, deadline, state);
    }
    std::optional<vexo::bytes_t> reply;
    try {
        // A send that fails leaves a part of the frame at most, which no
        // service acts on.
        stream->write_all(frame.data(), frame.size(), deadline);
        // Set only after the whole frame is written; an earlier failure can be retried even for
        // repeat_t::unsafe.
        state.sent = true;
        reply = receive_frame(*stream, reply_limit, deadline);
    } catch (stream_error_t const& error) {
        stream.reset();
        state.refused = error.refused();  // an alert: a client certificate refused
        throw;
    } catch (vexo::parse_error_t const& error) {
        stream.reset();
        throw protocol_error_t("encwire: the service's reply: " + inner(error.what()));
    } catch (vexo::network_error_t const& error) {
        stream.reset();
        // As a protocol_error_t this is not retried, even for repeat_t::safe: the service had
        // begun to answer.
        if (error.code() == vexo::network_errc::peer_closed) {
            throw protocol_error_t("encwire: the service closed the connection inside its reply");
        }
        throw;
    } catch (...) {
        stream.reset();
        throw;
    }
    // Thrown outside the try block on purpose of type: this error also carries peer_closed, and
    // the handler above would turn it into a protocol_error_t, which the retry loop does not
    // repeat.
    if (!reply) {
        stream.reset();
        throw closed_without_reply_error_t(
            "encwire: the service closed the connection without a reply");
    }
    // `*reply` is not a plain local name, so without the move the payload would be copied.
    return std::move(*reply);
}

}  // namespace encwire::detail
