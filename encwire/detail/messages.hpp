#pragma once

// The protocol's message types, a row each: the one table from which the
// tool's kinds, the Python classes, the fuzzer's selector, the dissector's
// known types, the schema documents and the bounds of each type's JSON text
// are made. A new message type adds its row (and its place in
// message_table_t, at the end: the fuzzer's seeds name a type by its place).

#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

#include <encwire/encwire.hpp>
#include <encwire/protocol.hpp>

namespace encwire::detail {

// Specialized for each message type:
//   tool_name       its name on the tool's command line
//   python_name     its class in the Python module
//   description     one sentence, for the Python class and the schemas
//   frame_limit     the most a frame holding it holds (it travels in that
//                   frame: a request's or a reply's)
//   json_max_bytes  the most its JSON text takes, as read from others
template <class T>
struct message_row_t;

template <>
struct message_row_t<session_params_t> {
    static constexpr char const* tool_name = "session-params";
    static constexpr char const* python_name = "SessionParams";
    static constexpr char const* description =
        "The parameters of an encoding session, the body of a session request.";
    static constexpr std::size_t frame_limit = request_limit;
    // Under 1 KiB with every member set and indented; 64 KiB leaves room
    // for any layout.
    static constexpr std::size_t json_max_bytes = std::size_t{64} * 1024;
};

template <>
struct message_row_t<sample_headers_t> {
    static constexpr char const* tool_name = "sample-headers";
    static constexpr char const* python_name = "SampleHeaders";
    static constexpr char const* description =
        "The headers that go with the encoded samples, in a session reply after its status.";
    static constexpr std::size_t frame_limit = reply_limit;
    // Hex, two digits a byte: room for the most a reply can carry (the reply
    // limit less its status byte and three 4-byte lengths; its 14-byte
    // message header is not taken off, which leaves a little more), and the
    // same room as a session's for the rest.
    static constexpr std::size_t json_max_bytes = 2 * (reply_limit - 13) + std::size_t{64} * 1024;
};

template <>
struct message_row_t<call_request_t> {
    static constexpr char const* tool_name = "call-request";
    static constexpr char const* python_name = "CallRequest";
    static constexpr char const* description =
        "A call: a session request with its id and the caller's deadline, answered by id as "
        "soon as it is ready.";
    static constexpr std::size_t frame_limit = request_limit;
    // The enclosed request's body as hex, and room for the rest.
    static constexpr std::size_t json_max_bytes = 2 * request_limit + std::size_t{64} * 1024;
};

template <>
struct message_row_t<call_reply_t> {
    static constexpr char const* tool_name = "call-reply";
    static constexpr char const* python_name = "CallReply";
    static constexpr char const* description =
        "The reply to the call of the same id: a whole session reply, of any status.";
    static constexpr std::size_t frame_limit = reply_limit;
    static constexpr std::size_t json_max_bytes = 2 * reply_limit + std::size_t{64} * 1024;
};

// The rows, in order.
using message_table_t =
    std::tuple<session_params_t, sample_headers_t, call_request_t, call_reply_t>;

inline constexpr std::size_t message_count = std::tuple_size_v<message_table_t>;

// A message type passed as a value.
template <class T>
struct message_tag_t {
    using type = T;
};

template <class F, std::size_t... I>
void for_each_message(F&& f, std::index_sequence<I...>) {
    (f(message_tag_t<std::tuple_element_t<I, message_table_t>>()), ...);
}

// Calls f(message_tag_t<T>()) for each message type, in order.
template <class F>
void for_each_message(F&& f) {
    for_each_message(f, std::make_index_sequence<message_count>());
}

}  // namespace encwire::detail
