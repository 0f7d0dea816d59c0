// Decodes a message type chosen by the first byte from arbitrary bytes.
// Only vexo::parse_error_t may escape reading, and whatever reads must
// write back to what was read.
//
// The selector: the first byte's low 7 bits, modulo the number of message
// types, pick the type by its place in the protocol's table
// (encwire/detail/messages.hpp); with its high bit clear the rest is the
// type's bare body, with it set a whole message of it as a peer's frame
// payload (a session in a request, headers in a reply), header first. Types
// are only ever added at the end of the table, so every seed, whose first
// byte is its type's place (0, 1, ...; 0x80, 0x81, ... as a message), keeps
// its meaning whatever the count grows to.

#include <encwire/detail/messages.hpp>
#include <encwire/encwire.hpp>
#include <encwire/protocol.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <vexo/codec.hpp>
#include <vexo/frame.hpp>
#include <vexo/message.hpp>

namespace {

using bytes_t = std::vector<std::uint8_t>;

// The encoding has one form per value: a value decoded encodes back to
// exactly the bytes read.
template <class T>
void decode_and_reencode(std::uint8_t const* data, std::size_t size) {
    T const value = vexo::decode<T>(data, size);
    bytes_t const again = vexo::encode(value);
    if (again.size() != size || !std::equal(again.begin(), again.end(), data)) {
        std::abort();
    }
}

// A frame's payload.
vexo::byte_view_t payload_of(bytes_t const& frame) {
    return {frame.data() + vexo::frame_header_size, frame.size() - vexo::frame_header_size};
}

// A message of T as a peer's frame payload, at any version: what is read,
// written again at this build's version, reads the same.
template <class T>
void read_message(std::uint8_t const* data, std::size_t size) {
    bytes_t frame;
    if constexpr (std::is_same_v<T, encwire::session_params_t>) {
        // As a service reads a request.
        encwire::session_params_t const params = encwire::parse_request({data, size});
        encwire::append_request(frame, params);
        if (encwire::parse_request(payload_of(frame)) != params) {
            std::abort();
        }
    } else if constexpr (std::is_same_v<T, encwire::sample_headers_t>) {
        // As a program that shows what came reads a reply, whatever its status.
        encwire::reply_t const reply = encwire::parse_reply_any_status({data, size});
        std::string const text(reply.text());
        if (reply.ok()) {
            encwire::append_reply(frame, reply.headers());
        } else if (reply.status() == encwire::reply_status_t::rejected) {
            encwire::append_rejection(frame, text);
        } else if (text.find('\0') == std::string::npos) {
            // A refusal's text is an exception's, which ends at a NUL.
            encwire::append_refusal(frame, encwire::request_error_t(reply.status(), false, text));
        } else {
            return;
        }
        if (encwire::parse_reply_any_status(payload_of(frame)) != reply) {
            std::abort();
        }
    } else if constexpr (std::is_same_v<T, encwire::call_request_t>) {
        // As a service reads a call: its parts, then the request inside.
        auto const call = encwire::parse_call_request({data, size});
        encwire::session_params_t const params = encwire::parse_request(call.request);
        encwire::append_call_request(frame, call.call_id, call.deadline_ms, params);
        auto const again = encwire::parse_call_request(payload_of(frame));
        if (again.call_id != call.call_id || again.deadline_ms != call.deadline_ms ||
            encwire::parse_request(again.request) != params) {
            std::abort();
        }
    } else if constexpr (std::is_same_v<T, encwire::call_reply_t>) {
        // As the asynchronous client reads a call's reply.
        auto const call = encwire::parse_call_reply({data, size});
        encwire::reply_t const reply = encwire::parse_reply_any_status(call.reply);
        if (reply.ok()) {
            encwire::append_call_reply(frame, call.call_id, reply.headers());
        } else if (reply.status() == encwire::reply_status_t::rejected) {
            encwire::append_call_rejection(frame, call.call_id, std::string(reply.text()));
        } else {
            return;
        }
        auto const again = encwire::parse_call_reply(payload_of(frame));
        if (again.call_id != call.call_id ||
            encwire::parse_reply_any_status(again.reply) != reply) {
            std::abort();
        }
    } else {
        T const value = vexo::decode_message<T>({data, size});
        bytes_t message;
        vexo::encode_message_into(message, value);
        if (vexo::decode_message<T>({message.data(), message.size()}) != value) {
            std::abort();
        }
    }
}

template <std::size_t... I>
void read_selected(unsigned index, bool message, std::uint8_t const* data, std::size_t size,
                   std::index_sequence<I...>) {
    ((index == I
          ? (message
                 ? read_message<std::tuple_element_t<I, encwire::detail::message_table_t>>(data,
                                                                                           size)
                 : decode_and_reencode<std::tuple_element_t<I, encwire::detail::message_table_t>>(
                       data, size))
          : void()),
     ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    unsigned const index = (data[0] & 0x7Fu) % encwire::detail::message_count;
    bool const message = (data[0] & 0x80u) != 0;
    try {
        read_selected(index, message, data + 1, size - 1,
                      std::make_index_sequence<encwire::detail::message_count>());
    } catch (vexo::parse_error_t const&) {
        // Malformed input, reported as it must be (request_error_t is one).
    }
    return 0;
}
