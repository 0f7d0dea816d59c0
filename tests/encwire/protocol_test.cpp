/*
 * Checks the wire form of requests, replies, health messages and calls by writing them with the
 * append functions, splitting the stream into frame payloads and parsing those back. Malformed
 * input is mostly made by editing a well-formed message: its header fields or body bytes are
 * changed, and the exact error type, status and text are compared. A payload starts with a 14-byte
 * message header, and a reply's body starts with its status byte. Most tests are tables of named
 * cases run in one loop, so a new rule usually means a new row. The parsers take the message
 * alone, so the 4-byte frame header has to come off first.
 */
#include <encwire/protocol.hpp>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <vexo/codec.hpp>
#include <vexo/frame.hpp>
#include <vexo/message.hpp>
#include <vexo/parse_error.hpp>

#include "support/alloc_sweep.hpp"
#include "support/frames.hpp"

namespace {

using vexo::bytes_t;

// Two byte strings of different lengths are filled and the rest keep their defaults, so a reader
// that swaps or drops one yields headers that compare unequal.
encwire::sample_headers_t some_headers() {
    encwire::sample_headers_t headers;
    headers.header_1 = {1, 2, 3, 4};
    headers.header_3 = {0xFF};
    return headers;
}

using encwire_test::framed;
using encwire_test::frames_in;
using encwire_test::reply_message;

// Both replies go into one buffer, which shows that appending keeps what is there and that each
// frame ends where the next begins. The byte right after the message header is the status: 0 for
// headers, 1 for a rejection.
TEST(protocol, replies_written_read_back) {
    bytes_t stream;
    encwire::append_reply(stream, some_headers());
    encwire::append_rejection(stream, "bad encwire::profile_t value 7");
    auto const frames = frames_in(stream);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0][vexo::message_header_size], 0);
    EXPECT_EQ(frames[1][vexo::message_header_size], 1);

    // A rejection comes back from parse_reply as a value with ok() false, not as an exception; the
    // statuses that do throw have their own test below.
    auto const accepted = encwire::parse_reply({frames[0].data(), frames[0].size()});
    EXPECT_TRUE(accepted.ok());
    EXPECT_EQ(accepted.headers(), some_headers());
    auto const rejected = encwire::parse_reply({frames[1].data(), frames[1].size()});
    EXPECT_FALSE(rejected.ok());
    EXPECT_EQ(rejected.text(), "bad encwire::profile_t value 7");
}

// A reply holds its status and the one payload that goes with it: asking an
// ok reply for a text gives nothing, asking any other for headers is the
// caller's mistake and says which status it holds.
TEST(protocol, a_reply_holds_its_status_and_its_payload) {
    // An empty headers_error marks a case whose headers() must return, and a filled one gives the
    // exact text of the std::logic_error it must throw.
    struct case_t {
        char const* name;
        encwire::reply_t reply;
        encwire::reply_status_t status;
        encwire::sample_headers_t headers;  // for ok
        std::string text;
        std::string headers_error;  // for the others
    };
    // Longer than the 200 characters that the error quotes: text() still gives all 300, while the
    // message shows 200 and then "...".
    std::string const long_text(300, 'x');
    case_t const cases[] = {
        {"ok", encwire::reply_t(some_headers()), encwire::reply_status_t::ok, some_headers(), "",
         ""},
        {"ok, empty headers",
         encwire::reply_t(encwire::sample_headers_t()),
         encwire::reply_status_t::ok,
         {},
         "",
         ""},
        {"rejected",
         {encwire::reply_status_t::rejected, "bad encwire::profile_t value 7"},
         encwire::reply_status_t::rejected,
         {},
         "bad encwire::profile_t value 7",
         "encwire: a reply of status rejected has no headers: \"bad encwire::profile_t value "
         "7\""},
        {"version not supported",
         {encwire::reply_status_t::version_not_supported, "reads 3"},
         encwire::reply_status_t::version_not_supported,
         {},
         "reads 3",
         "encwire: a reply of status version_not_supported has no headers: \"reads 3\""},
        {"malformed, no text",
         {encwire::reply_status_t::malformed, ""},
         encwire::reply_status_t::malformed,
         {},
         "",
         "encwire: a reply of status malformed has no headers: \"\""},
        {"a long text, quoted in part",
         {encwire::reply_status_t::rejected, long_text},
         encwire::reply_status_t::rejected,
         {},
         long_text,
         "encwire: a reply of status rejected has no headers: \"" + std::string(200, 'x') +
             "...\""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.reply.status(), c.status);
        EXPECT_EQ(c.reply.ok(), c.status == encwire::reply_status_t::ok);
        EXPECT_EQ(c.reply.text(), c.text);
        if (c.headers_error.empty()) {
            EXPECT_EQ(c.reply.headers(), c.headers);
        } else {
            EXPECT_THAT([&] { (void)c.reply.headers(); },
                        testing::ThrowsMessage<std::logic_error>(testing::StrEq(c.headers_error)));
        }
        // A copy is equal; a reply of another status or payload is not.
        encwire::reply_t const copy = c.reply;
        EXPECT_EQ(copy, c.reply);
        // Each case is compared with all the others, told apart by address. Two rows holding equal
        // replies would therefore fail, so a new row needs its own status or payload.
        for (auto const& other : cases) {
            if (&other != &c) {
                EXPECT_NE(other.reply, c.reply) << other.name;
            }
        }
    }
    // The same text under two statuses, and an empty text beside empty
    // headers, are different replies.
    EXPECT_NE(encwire::reply_t(encwire::reply_status_t::rejected, "no"),
              encwire::reply_t(encwire::reply_status_t::malformed, "no"));
    EXPECT_NE(encwire::reply_t(encwire::reply_status_t::rejected, ""),
              encwire::reply_t(encwire::sample_headers_t()));
}

// The constructor that takes a text refuses ok, whose payload is headers, and numbers past the
// last status. 5 is the first value after busy (4) and 255 the largest that fits the status byte;
// the message gives such a status as a number, since it has no name.
TEST(protocol, a_reply_made_with_a_status_that_carries_no_text_is_refused) {
    struct case_t {
        encwire::reply_status_t status;
        char const* message;
    };
    case_t const cases[] = {
        {encwire::reply_status_t::ok, "encwire: a reply of status ok carries headers, not a text"},
        {static_cast<encwire::reply_status_t>(5),
         "encwire: a reply of status 5, which is no status"},
        {static_cast<encwire::reply_status_t>(255),
         "encwire: a reply of status 255, which is no status"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_THAT([&] { encwire::reply_t(c.status, "text"); },
                    testing::ThrowsMessage<std::invalid_argument>(testing::StrEq(c.message)));
    }
}

// Sizes are taken one byte either side of the edge: a payload of exactly reply_limit bytes is
// written, and one of reply_limit + 1 is refused with the buffer untouched. Rejections and headers
// are both tried because their bodies are built differently.
TEST(protocol, a_reply_over_the_limit_is_refused_and_leaves_the_output_as_it_was) {
    // Payload = message header + status byte + body; the body of headers is
    // three 4-byte lengths and the bytes.
    auto headers_of_payload = [](std::size_t payload) {
        encwire::sample_headers_t headers;
        // Solves the payload size for header_1 alone: 14 bytes of message header, 1 of status and
        // 12 of lengths leave 16777216 - 27 = 16777189 bytes at the limit. The other byte strings
        // must stay empty for the sum to hold.
        headers.header_1.assign(payload - vexo::message_header_size - 1 - 12, 0x42);
        return headers;
    };
    struct case_t {
        char const* name;
        std::function<void(bytes_t&)> append;
        bool fits;
    };
    // A rejection's text has no length of its own and runs to the end of the body, so only the
    // message header and the status byte are taken off. The next line leaves out the - 1 and so
    // gets one byte more.
    std::string const text_at_limit(encwire::reply_limit - vexo::message_header_size - 1, 'x');
    std::string const text_over(encwire::reply_limit - vexo::message_header_size, 'x');
    auto const headers_at_limit = headers_of_payload(encwire::reply_limit);
    auto const headers_over = headers_of_payload(encwire::reply_limit + 1);
    case_t const cases[] = {
        {"rejection at the limit",
         [&](bytes_t& out) { encwire::append_rejection(out, text_at_limit); }, true},
        {"rejection one byte over",
         [&](bytes_t& out) { encwire::append_rejection(out, text_over); }, false},
        {"headers at the limit",
         [&](bytes_t& out) { encwire::append_reply(out, headers_at_limit); }, true},
        {"headers one byte over", [&](bytes_t& out) { encwire::append_reply(out, headers_over); },
         false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        bytes_t out;
        // The buffer starts with a reply in it, so the comparison after a refusal would show bytes
        // lost as well as a partly written frame.
        encwire::append_rejection(out, "an earlier reply");
        bytes_t const before = out;
        if (c.fits) {
            c.append(out);
            auto const frames = frames_in(out);
            ASSERT_EQ(frames.size(), 2u);
            // The limit counts the frame's payload, message header included, but not the 4-byte
            // frame header in front of it.
            EXPECT_EQ(frames[1].size(), encwire::reply_limit);
        } else {
            // Both oversized cases come to the same 16777217 bytes, so a single expected message
            // serves for either.
            EXPECT_THAT([&] { c.append(out); },
                        testing::ThrowsMessage<std::length_error>(testing::StrEq(
                            "encwire: a reply of 16777217 bytes exceeds the limit of "
                            "16777216 bytes")));
            EXPECT_EQ(out, before);
        }
    }
}

// Runs each append with allocations made to fail and checks that the output is either complete or
// unchanged. The sweep takes three callables: one that makes the starting buffer, one that does
// the work, and one that is given the buffer and whether the work threw.
TEST(protocol, a_reply_that_fails_to_be_written_leaves_the_output_as_it_was) {
    bytes_t earlier;
    encwire::append_rejection(earlier, "an earlier reply");
    for (bool const rejection : {false, true}) {
        SCOPED_TRACE(rejection ? "rejection" : "headers");
        std::size_t const points = encwire_test::sweep_allocation_failures(
            [&] {
                // Begins again from the same earlier reply, so what one failed attempt did to its
                // buffer cannot affect the next.
                bytes_t out = earlier;
                out.shrink_to_fit();  // so that appending must allocate
                return out;
            },
            [&](bytes_t& out) {
                if (rejection) {
                    encwire::append_rejection(out, "bad encwire::profile_t value 7");
                } else {
                    encwire::append_reply(out, some_headers());
                }
            },
            [&](bytes_t const& out, bool threw) {
                if (threw) {
                    EXPECT_EQ(out, earlier);
                } else {
                    // Without a failure both frames have to be there: the earlier reply and the
                    // one just appended.
                    EXPECT_EQ(frames_in(out).size(), 2u);
                }
            });
        // With no failure point at all the unchanged-output check would never have been tried, and
        // the test would pass without showing anything.
        EXPECT_GT(points, 0u);
    }
}

// Payloads that are no reply raise vexo::parse_error_t. reply_message wraps a body in a reply's
// message header, and its optional second argument edits that header, so a wrong type or body
// length can be set while the body stays as given.
TEST(protocol, a_reply_that_is_none_is_a_parse_error) {
    struct case_t {
        char const* name;
        bytes_t payload;
        char const* message;
    };
    // In "headers cut short" the 0 is the status, 5, 0, 0, 0 is a length of 5, and a single byte
    // follows. The error says offset 0 because offsets count from the start of the headers, after
    // the status byte. The last two rows set a length of 2 against bodies of 1 and 3 bytes, so a
    // mismatch is refused in both directions.
    case_t const cases[] = {
        {"empty", reply_message({}), "encwire: an empty reply, without its status byte"},
        {"status 5", reply_message({5, 0, 0, 0, 0}), "encwire: a reply with status 5, not 0 to 4"},
        {"status 255", reply_message({255}), "encwire: a reply with status 255, not 0 to 4"},
        {"headers cut short", reply_message({0, 5, 0, 0, 0, 1}),
         "encwire: a reply's headers: vexo::decode: byte string length 5 at offset 0 exceeds the "
         "1 byte left"},
        {"a request where a reply was due", reply_message({0}, [](auto& h) { h.type = 1; }),
         "encwire: a message of type 1 where a reply (type 2) was expected"},
        {"a body length that is not the rest", reply_message({0}, [](auto& h) { h.body_size = 2; }),
         "vexo: a message header gives a body of 2 bytes, and 1 follow it"},
        {"a body longer than its header says",
         reply_message({1, 'n', 'o'}, [](auto& h) { h.body_size = 2; }),
         "vexo: a message header gives a body of 2 bytes, and 3 follow it"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THAT(
            [&] {
                encwire::parse_reply({c.payload.data(), c.payload.size()});
            },
            testing::ThrowsMessage<vexo::parse_error_t>(testing::StrEq(c.message)));
    }
}

// A health reply reads back as its status; anything else is an error that
// names what came instead, never a status made up.
TEST(protocol, health_replies_read_back_and_anything_else_is_refused) {
    // Both defined statuses make the round trip. The + 4 steps over the frame header, since the
    // parser expects the message alone.
    for (auto const status :
         {encwire::health_status_t::serving, encwire::health_status_t::draining}) {
        bytes_t frame;
        encwire::append_health_reply(frame, status);
        EXPECT_EQ(encwire::parse_health_reply({frame.data() + 4, frame.size() - 4}), status);
    }
    bytes_t request;
    encwire::append_health_request(request);
    bytes_t const request_payload(request.begin() + 4, request.end());
    bytes_t const serving = [] {
        bytes_t frame;
        encwire::append_health_reply(frame, encwire::health_status_t::serving);
        return bytes_t(frame.begin() + 4, frame.end());
    }();
    // Copies the good reply and overwrites one byte. The offsets used below are 4 for the version,
    // 6 for the fingerprint, 10 for the body length and 14 for the status, each the low byte of
    // its field where the field is wider.
    auto const with = [&](std::size_t at, std::uint8_t value) {
        bytes_t changed = serving;
        changed[at] = value;
        return changed;
    };
    // version_error selects the exception type: version_not_supported_error_t when the sender
    // speaks another version or layout, vexo::parse_error_t when the message itself is wrong.
    struct case_t {
        char const* name;
        bytes_t payload;
        bool version_error;
        char const* message;
    };
    // Fields are stored low byte first, which is why clearing byte 6 turns the fingerprint
    // 0x0def3305 into 0x0def3300 in the expected text. A payload too short to hold a header, even
    // an empty one, counts as a service of protocol version 1 and gives the version error.
    case_t const cases[] = {
        {"status 0", with(14, 0), false,
         "encwire: a health reply with status 0, not 1 (serving) or 2 (draining)"},
        {"status 3", with(14, 3), false,
         "encwire: a health reply with status 3, not 1 (serving) or 2 (draining)"},
        {"a health request where the reply was due", request_payload, false,
         "encwire: a message of type 3 where a health reply (type 4) was expected"},
        {"a session reply", reply_message({0}), false,
         "encwire: a message of type 2 where a health reply (type 4) was expected"},
        {"version 1 with two bytes",
         [&] {
             // The header's length is raised to 2 along with the added byte. Left at 1, the row
             // would test the mismatch between header and body instead of the rule that a version
             // 1 health reply is one byte.
             bytes_t longer = with(10, 2);
             longer.push_back(1);
             return longer;
         }(),
         false, "encwire: a health reply of 2 bytes, not its one status byte"},
        {"cut short", bytes_t(serving.begin(), serving.end() - 1), false,
         "vexo: a message header gives a body of 1 bytes, and 0 follow it"},
        {"version 0", with(4, 0), true,
         "encwire: a health reply of version 0 with a layout this build does not read "
         "(fingerprint 0x0def3305)"},
        {"version 1 with another fingerprint", with(6, 0), true,
         "encwire: a health reply of version 1 with a layout this build does not read "
         "(fingerprint 0x0def3300)"},
        {"no header: protocol version 1",
         {1},
         true,
         "encwire: the service replied without a message header, as a service of protocol "
         "version 1 does, which has no health messages"},
        {"empty",
         {},
         true,
         "encwire: the service replied without a message header, as a service of protocol "
         "version 1 does, which has no health messages"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const parse = [&] {
            encwire::parse_health_reply({c.payload.data(), c.payload.size()});
        };
        if (c.version_error) {
            EXPECT_THAT(parse, testing::ThrowsMessage<encwire::version_not_supported_error_t>(
                                   testing::StrEq(c.message)));
        } else {
            EXPECT_THAT(parse,
                        testing::ThrowsMessage<vexo::parse_error_t>(testing::StrEq(c.message)));
        }
    }
    // A later version may add members after the status: read as far as known.
    bytes_t later = with(4, 2);
    // The body length has to grow with the extra byte, or the header would no longer match what
    // follows it. The status stays the first byte of the body, so it can be read without knowing
    // what 0x7F means.
    later[10] = 2;
    later.push_back(0x7F);
    EXPECT_EQ(encwire::parse_health_reply({later.data(), later.size()}),
              encwire::health_status_t::serving);
}

// A body as protocol version 1 sent it, with `timescale`: its first four
// bytes, which a message's schema and type take, are the timescale's.
bytes_t version_1_body(std::uint32_t timescale) {
    // vexo::encode writes the members alone, without a message header, and that bare form is what
    // a request of protocol version 1 looks like.
    encwire::session_params_t params;
    params.common.timescale = timescale;
    return vexo::encode(params);
}

// A service tells a health request by a whole message of its type: the
// body length the rest of the payload, at version 1 its fingerprint and no
// body, or any later version. A version 1 body that starts "EW", type 3, is
// never one.
TEST(protocol, a_health_request_is_a_whole_message_of_its_type) {
    bytes_t health;
    encwire::append_health_request(health);
    bytes_t session;
    encwire::append_request(session, encwire::session_params_t{});
    struct case_t {
        char const* name;
        bytes_t payload;
        bool health;
    };
    bytes_t const request(health.begin() + 4, health.end());
    // Sets the body length after the chosen byte, so the copy's header always matches its body and
    // a change at offset 10 would be overwritten. The rows with a wrong length are therefore built
    // by hand below. Only the low byte of the length is written, which limits bodies to 255 bytes.
    auto const with = [&](std::size_t at, std::uint8_t value, bytes_t body = {}) {
        bytes_t changed = request;
        changed[at] = value;
        changed[10] = static_cast<std::uint8_t>(body.size());
        changed.insert(changed.end(), body.begin(), body.end());
        return changed;
    };
    // Stored low byte first, 0x00035745 becomes 45 57 03 00: the letters "EW" and then type 3,
    // just as a health request begins.
    bytes_t const ew_type_3 = version_1_body(0x00035745);
    // Guards the setup: if the timescale stopped being the first member encoded, the row using
    // this body would no longer resemble a health request and would pass without testing the rule.
    ASSERT_EQ(bytes_t(ew_type_3.begin(), ew_type_3.begin() + 4), (bytes_t{0x45, 0x57, 3, 0}));
    bytes_t longer = request;
    longer.push_back(0);
    bytes_t missing = request;
    missing[10] = 1;
    // A body is refused at version 1 and accepted at version 2, because a later version may add
    // members. with(4, 1, {0}) writes the version the request already has, so the body is the only
    // thing that differs. The last row keeps 6 bytes of the payload, too few for a header.
    case_t const cases[] = {
        {"health request", request, true},
        {"a later version", with(4, 7), true},
        {"a later version with a body", with(4, 2, {1, 2, 3}), true},
        {"version 0", with(4, 0), false},
        {"version 1 with another fingerprint", with(6, 0), false},
        {"version 1 with a body", with(4, 1, {0}), false},
        {"a body its header does not count", longer, false},
        {"a header that counts a body not there", missing, false},
        {"session request", bytes_t(session.begin() + 4, session.end()), false},
        {"headerless, as protocol version 1 sends", {3, 0, 0}, false},
        {"a body of protocol version 1 that starts \"EW\", type 3", ew_type_3, false},
        {"empty", {}, false},
        {"a header cut short", bytes_t(health.begin() + 4, health.begin() + 10), false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encwire::is_health_request({c.payload.data(), c.payload.size()}), c.health);
    }
}

// A program switches on the status: the two that say the service could not
// read this request arrive as typed errors, as does a service of protocol
// version 1, whose replies have no header.
TEST(protocol, a_reply_that_says_the_request_was_unreadable_is_a_typed_error) {
    struct case_t {
        char const* name;
        bytes_t payload;
        encwire::reply_status_t status;
        std::string message;
    };
    std::string const versions = "vexo: message type 1 version 9 is not read here";
    // A reply body of status 2: the status byte, then the text to the end with no length in
    // between.
    bytes_t version_body = {2};
    version_body.insert(version_body.end(), versions.begin(), versions.end());
    // In the two rows without a header the first byte is the old status. Rejecting is 1 and a
    // text, which the error quotes; accepting is 0 and twelve zero bytes, three empty lengths.
    // Both are reported as version_not_supported, even the one that accepted, and not by the
    // status byte they hold.
    case_t const cases[] = {
        {"version not supported", reply_message(version_body),
         encwire::reply_status_t::version_not_supported, versions},
        {"malformed", reply_message({3, 'n', 'o'}), encwire::reply_status_t::malformed, "no"},
        {"busy", reply_message({4, 'f', 'u', 'l', 'l'}), encwire::reply_status_t::busy, "full"},
        {"a service of version 1 rejecting",
         {1, 'l', 'e', 'f', 't', ' ', 'o', 'v', 'e', 'r'},
         encwire::reply_status_t::version_not_supported,
         "encwire: the service replied without a message header, as a service of protocol "
         "version 1 does; this client speaks version 2: it answered \"left over\""},
        {"a service of version 1 accepting",
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         encwire::reply_status_t::version_not_supported,
         "encwire: the service replied without a message header, as a service of protocol "
         "version 1 does; this client speaks version 2"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A plain try block rather than a matcher, because the status and the concrete class are
        // checked as well as the text.
        try {
            encwire::parse_reply({c.payload.data(), c.payload.size()});
            ADD_FAILURE() << "read as a reply";
        } catch (encwire::reply_error_t const& error) {
            EXPECT_EQ(error.status(), c.status);
            EXPECT_EQ(error.what(), c.message);
            // The cast of a pointer gives null when the object is of another class, so typed is
            // true only if the thrown class fits the status. A status added to the table needs its
            // own case here unless it is reported as version_not_supported_error_t.
            bool typed = false;
            switch (c.status) {
                case encwire::reply_status_t::malformed:
                    typed = dynamic_cast<encwire::malformed_request_error_t const*>(&error);
                    break;
                case encwire::reply_status_t::busy:
                    typed = dynamic_cast<encwire::service_busy_error_t const*>(&error);
                    break;
                default:
                    typed = dynamic_cast<encwire::version_not_supported_error_t const*>(&error);
                    break;
            }
            EXPECT_TRUE(typed);
        }
    }
}

// What a capture or a raw exchange shows: a reply of any status the service
// can send, with its header or as a bare body; bytes that are none stay a
// parse error, a bare body's naming the member at the offset.
TEST(protocol, a_reply_of_any_status_reads_back_as_a_reply) {
    // A bare reply body put together by hand: status 0, then the encoded headers. The same bytes
    // serve with and without a message header below, and both forms must give the same reply.
    bytes_t ok_body = {0};
    bytes_t const headers = vexo::encode(some_headers());
    ok_body.insert(ok_body.end(), headers.begin(), headers.end());
    bytes_t const busy_body = {4, 'f', 'u', 'l', 'l'};
    struct case_t {
        char const* name;
        bool message;  // with its header: parse_reply_any_status; else parse_reply_body
        bytes_t payload;
        std::optional<encwire::reply_t> reply;
        char const* error;  // when there is no reply
    };
    // Version not supported, malformed and busy come back as values here, where parse_reply throws
    // for them. A missing header is still an error, and so is a status past 4. The bare body's
    // decode error also names header_1, which parse_reply's message for the same bytes does not.
    case_t const cases[] = {
        {"ok", true, reply_message(ok_body), encwire::reply_t(some_headers()), ""},
        {"rejected", true, reply_message({1, 'n', 'o'}),
         encwire::reply_t(encwire::reply_status_t::rejected, "no"), ""},
        {"version not supported", true, reply_message({2, 'v', '3'}),
         encwire::reply_t(encwire::reply_status_t::version_not_supported, "v3"), ""},
        {"malformed", true, reply_message({3}),
         encwire::reply_t(encwire::reply_status_t::malformed, ""), ""},
        {"busy", true, reply_message(busy_body),
         encwire::reply_t(encwire::reply_status_t::busy, "full"), ""},
        {"status 5", true, reply_message({5}), std::nullopt,
         "encwire: a reply with status 5, not 0 to 4"},
        {"no header",
         true,
         {1, 'n', 'o'},
         std::nullopt,
         "encwire: the service replied without a message header, as a service of protocol "
         "version 1 does; this client speaks version 2: it answered \"no\""},
        {"bare ok", false, ok_body, encwire::reply_t(some_headers()), ""},
        {"bare busy", false, busy_body, encwire::reply_t(encwire::reply_status_t::busy, "full"),
         ""},
        {"bare empty", false, {}, std::nullopt, "encwire: an empty reply, without its status byte"},
        {"bare status 5", false, {5}, std::nullopt, "encwire: a reply with status 5, not 0 to 4"},
        {"bare headers cut short",
         false,
         {0, 5, 0, 0, 0, 1},
         std::nullopt,
         "encwire: a reply's headers: vexo::decode: byte string length 5 at offset 0 (header_1) "
         "exceeds the 1 byte left"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        vexo::byte_view_t const payload{c.payload.data(), c.payload.size()};
        // Picks the reader once, so that the same callable can be compared by value or handed to
        // the exception matcher.
        auto const read = [&] {
            return c.message ? encwire::parse_reply_any_status(payload)
                             : encwire::parse_reply_body(payload);
        };
        if (c.reply) {
            EXPECT_EQ(read(), *c.reply);
        } else {
            EXPECT_THAT(read, testing::ThrowsMessage<vexo::parse_error_t>(testing::StrEq(c.error)));
        }
    }
}

// Values set in the common part, the profile and an optional number, so a request that loses any
// of them no longer equals this one.
encwire::session_params_t some_params() {
    encwire::session_params_t params;
    params.common.width = 3840;
    params.profile = encwire::profile_t::MAIN10;
    params.opt_u32_1 = 4000;
    return params;
}

// The payload of a request frame: its message.
bytes_t request_message(encwire::session_params_t const& params) {
    bytes_t frame;
    encwire::append_request(frame, params);
    // append_request writes a whole frame; taking its header off leaves what parse_request and the
    // header functions work on.
    frame.erase(frame.begin(), frame.begin() + vexo::frame_header_size);
    return frame;
}

TEST(protocol, requests_written_read_back) {
    bytes_t stream = {9};  // appended after what the buffer holds
    encwire::append_request(stream, some_params());
    encwire::append_request(stream, encwire::session_params_t());
    // The leading 9 goes before splitting, as frames_in would otherwise read it as part of the
    // first frame's header.
    stream.erase(stream.begin());
    auto const frames = frames_in(stream);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(encwire::parse_request({frames[0].data(), frames[0].size()}), some_params());
    EXPECT_EQ(encwire::parse_request({frames[1].data(), frames[1].size()}),
              encwire::session_params_t());
    // The version and fingerprint are compared with those computed from the type, so this part
    // needs no new numbers when the request gains a member.
    auto const header = vexo::read_message_header({frames[0].data(), frames[0].size()});
    EXPECT_EQ(header.schema, encwire::protocol_schema);
    EXPECT_EQ(header.type, 1);
    EXPECT_EQ(header.version, vexo::message_traits_t<encwire::session_params_t>::version);
    EXPECT_EQ(header.fingerprint, vexo::fingerprint<encwire::session_params_t>());
}

// What a service makes of each kind of request frame, and the reply it
// sends back for those it cannot take.
TEST(protocol, a_request_is_read_by_the_rule_or_refused_in_a_form_its_sender_reads) {
    bytes_t const good = request_message(some_params());
    // Builds a variant of the good request. The length is corrected for the extra bytes before
    // edit runs, so an edit that changes body_size has the last word; the rows with a wrong length
    // depend on that order.
    auto edited = [&good](std::function<void(vexo::message_header_t&)> const& edit,
                          bytes_t extra = {}) {
        bytes_t message = good;
        message.insert(message.end(), extra.begin(), extra.end());
        auto header = vexo::read_message_header({good.data(), good.size()});
        header.body_size += static_cast<std::uint32_t>(extra.size());
        edit(header);
        vexo::write_message_header(message.data(), header);
        return message;
    };
    // The profile's first byte: where a request of another profile differs.
    auto other = some_params();
    other.profile = encwire::profile_t::MAIN;
    bytes_t const other_message = request_message(other);
    // The two messages differ in the profile alone, so the first mismatch is the profile's low
    // byte, wherever the layout puts it. Writing 7 there gives a value that decodes in full and is
    // refused as no profile.
    auto const at = std::mismatch(good.begin(), good.end(), other_message.begin()).first;
    bytes_t profile_7 = good;
    profile_7[static_cast<std::size_t>(at - good.begin())] = 7;
    bytes_t health;
    encwire::append_health_request(health);
    health.erase(health.begin(), health.begin() + vexo::frame_header_size);
    // The same idea for a health request, except that body_size is set, not added to: the message
    // starts without a body, so the new body is its whole length.
    auto health_edited = [&health](std::function<void(vexo::message_header_t&)> const& edit,
                                   bytes_t body = {}) {
        bytes_t message = health;
        message.insert(message.end(), body.begin(), body.end());
        auto header = vexo::read_message_header({health.data(), health.size()});
        header.body_size = static_cast<std::uint32_t>(body.size());
        edit(header);
        vexo::write_message_header(message.data(), header);
        return message;
    };
    std::string const headerless =
        "encwire: this service speaks protocol version 2, which puts a message header ahead of "
        "every request; this request has none, as a client of version 1 sends it";
    // The request's version this build writes, whatever members it has.
    std::string const version =
        std::to_string(vexo::message_traits_t<encwire::session_params_t>::version);
    // read says whether the request must be accepted; the status, headerless flag and text
    // describe the refusal and are not looked at when it is. headerless also decides the form in
    // which the refusal is sent.
    struct case_t {
        char const* name;
        bytes_t payload;
        bool read;
        encwire::reply_status_t status;
        bool headerless;
        std::string text;  // the start of the refusal's text
    };
    case_t const cases[] = {
        {"this version", good, true, {}, false, ""},
        {"a newer version with a member this build lacks",
         edited(
             [](auto& h) {
                 // A version above this build's is taken whatever its fingerprint, here 1. The
                 // three bytes after the known members are skipped, so the result still equals
                 // some_params(). At the same version a changed fingerprint or a single byte left
                 // over is refused, as the rows below show.
                 h.version = static_cast<std::uint16_t>(h.version + 1);
                 h.fingerprint = 1;
             },
             {1, 0xFA, 0x00}),
         true,
         {},
         false,
         ""},
        {"a client of protocol version 1", vexo::encode(some_params()), false,
         encwire::reply_status_t::rejected, true, headerless},
        {"version 0", edited([](auto& h) { h.version = 0; }), false,
         encwire::reply_status_t::version_not_supported, false,
         "vexo: message type 1 version 0 is no version; this build reads versions 1 to " + version},
        {"the same version, another layout", edited([](auto& h) { h.fingerprint ^= 1; }), false,
         encwire::reply_status_t::version_not_supported, false,
         "vexo: message type 1 version " + version + " has the layout fingerprint"},
        {"a byte too many at this version", edited([](auto&) {}, {0}), false,
         encwire::reply_status_t::rejected, false,
         "vexo::decode: 1 byte left over after the value"},
        {"profile 7", profile_7, false, encwire::reply_status_t::rejected, false,
         "bad encwire::profile_t value 7"},
        {"a reply where a request was due", edited([](auto& h) { h.type = 2; }), false,
         encwire::reply_status_t::malformed, false,
         "encwire: a message of type 2 where a session request (type 1) was expected"},
        // A header whose body length is not the rest of the frame is no
        // header: the payload is read as a body of protocol version 1.
        {"a body shorter than its header says", edited([](auto& h) { h.body_size += 1; }), false,
         encwire::reply_status_t::rejected, true, headerless},
        {"a body longer than its header says", edited([](auto& h) { h.body_size -= 1; }), false,
         encwire::reply_status_t::rejected, true, headerless},
        {"a body of protocol version 1 that starts \"EW\", type 3", version_1_body(0x00035745),
         false, encwire::reply_status_t::rejected, true, headerless},
        {"a body of protocol version 1 that starts \"EW\", type 1", version_1_body(0x00015745),
         false, encwire::reply_status_t::rejected, true, headerless},
        {"a health request of version 0", health_edited([](auto& h) { h.version = 0; }), false,
         encwire::reply_status_t::version_not_supported, false,
         "encwire: a health request of version 0 with a layout this build does not read "
         "(fingerprint 0xdf8cd991)"},
        {"a health request of version 1 with another layout",
         health_edited([](auto& h) { h.fingerprint = 1; }), false,
         encwire::reply_status_t::version_not_supported, false,
         "encwire: a health request of version 1 with a layout this build does not read "
         "(fingerprint 0x00000001)"},
        {"a health request of version 1 with a body", health_edited([](auto&) {}, {0}), false,
         encwire::reply_status_t::malformed, false,
         "encwire: a health request of version 1 with a body of 1 bytes; it has none"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            auto const params = encwire::parse_request({c.payload.data(), c.payload.size()});
            // A case that must be refused fails here if parsing returns, and the comparison after
            // it still runs.
            EXPECT_TRUE(c.read) << "read a request that must be refused";
            EXPECT_EQ(params, some_params());
            continue;
        } catch (encwire::request_error_t const& error) {
            // An accepted case that throws ends the whole test, because the checks after this line
            // only make sense for a refusal.
            ASSERT_FALSE(c.read) << error.what();
            EXPECT_EQ(error.status(), c.status);
            EXPECT_EQ(error.headerless(), c.headerless);
            // rfind from position 0 can only match at the start, so this is a prefix test: c.text
            // may leave out the end of a long message, such as the fingerprints.
            EXPECT_EQ(std::string(error.what()).rfind(c.text, 0), 0u) << error.what();

            // The reply that refuses it, read as its sender would.
            bytes_t out;
            // The refusal takes its status, form and text from the error alone, so a service can
            // answer without looking at the request again.
            encwire::append_refusal(out, error);
            auto const frames = frames_in(out);
            ASSERT_EQ(frames.size(), 1u);
            bytes_t const& reply = frames[0];
            if (c.headerless) {
                // Protocol version 1's rejection: status 1, the text.
                ASSERT_FALSE(reply.empty());
                // A sender without headers could not read one, so the frame holds just the status
                // byte and the text. "no" would go out as the 3 bytes 1, 'n', 'o'.
                EXPECT_EQ(reply[0], 1);
                EXPECT_EQ(std::string(reply.begin() + 1, reply.end()), error.what());
            } else if (c.status == encwire::reply_status_t::rejected) {
                // A rejection with a header is an ordinary reply to parse_reply, so it is returned
                // and not thrown.
                auto const parsed = encwire::parse_reply({reply.data(), reply.size()});
                EXPECT_FALSE(parsed.ok());
                EXPECT_EQ(parsed.text(), error.what());
            } else {
                // The remaining statuses, version_not_supported and malformed, reach the client as
                // exceptions and must carry the same text the service had.
                try {
                    encwire::parse_reply({reply.data(), reply.size()});
                    ADD_FAILURE() << "a refusal read as a reply";
                } catch (encwire::reply_error_t const& typed) {
                    EXPECT_EQ(typed.status(), c.status);
                    EXPECT_STREQ(typed.what(), error.what());
                }
            }
        }
    }
}

// A call's frames carry the id and the deadline around whole request and
// reply messages: each reads back to its call and its message, and the
// codec's form of the call types is the body on the wire.
TEST(protocol, calls_and_their_replies_read_back_with_their_ids) {
    // The eight bytes of the id all differ, so a swapped order or a cut to 32 bits would change
    // the value that is read back.
    bytes_t frame;
    encwire::append_call_request(frame, 0xFEDCBA9876543210u, 250, some_params());
    auto const request_frames = frames_in(frame);
    ASSERT_EQ(request_frames.size(), 1u);
    vexo::byte_view_t const payload{request_frames[0].data(), request_frames[0].size()};
    EXPECT_TRUE(encwire::is_call_request(payload));
    EXPECT_FALSE(encwire::is_health_request(payload));
    auto const call = encwire::parse_call_request(payload);
    EXPECT_EQ(call.call_id, 0xFEDCBA9876543210u);
    EXPECT_EQ(call.deadline_ms, 250u);
    EXPECT_EQ(encwire::parse_request(call.request), some_params());
    // The enclosed message is byte for byte what a plain request puts in its frame, message header
    // included, so parse_request takes it as it is.
    EXPECT_EQ(call.request.to_vector(), request_message(some_params()));
    // The generic codec reads the same payload to the same values. It splits the enclosed message
    // into header fields and body, which is why the body is compared from behind the 14-byte
    // header.
    auto const decoded = vexo::decode_message<encwire::call_request_t>(payload);
    EXPECT_EQ(decoded.call_id, call.call_id);
    EXPECT_EQ(decoded.deadline_ms, 250u);
    EXPECT_EQ(decoded.request.type, 1);
    EXPECT_EQ(decoded.request.body,
              bytes_t(call.request.begin() + vexo::message_header_size, call.request.end()));
    bytes_t plain;
    encwire::append_request(plain, some_params());
    EXPECT_FALSE(encwire::is_call_request({plain.data() + 4, plain.size() - 4}));

    struct case_t {
        char const* name;
        std::function<void(bytes_t&, std::uint64_t)> append;
        encwire::reply_t reply;
    };
    case_t const cases[] = {
        {"ok",
         [](bytes_t& out, std::uint64_t id) {
             encwire::append_call_reply(out, id, some_headers());
         },
         encwire::reply_t(some_headers())},
        {"rejected",
         [](bytes_t& out, std::uint64_t id) { encwire::append_call_rejection(out, id, "no"); },
         encwire::reply_t(encwire::reply_status_t::rejected, "no")},
        {"busy", [](bytes_t& out, std::uint64_t id) { encwire::append_call_busy(out, id); },
         encwire::reply_t(encwire::reply_status_t::busy, "the service is busy")},
        // Refused in any form, the reply inside a call has its header.
        {"refused, headerless",
         [](bytes_t& out, std::uint64_t id) {
             // The flag that asks for a headerless refusal has no effect inside a call: the frame
             // needs a header to carry the id, and the enclosed reply keeps its own.
             encwire::append_call_refusal(
                 out, id, encwire::request_error_t(encwire::reply_status_t::rejected, true, "why"));
         },
         encwire::reply_t(encwire::reply_status_t::rejected, "why")},
        {"refused, malformed",
         [](bytes_t& out, std::uint64_t id) {
             encwire::append_call_refusal(
                 out, id,
                 encwire::request_error_t(encwire::reply_status_t::malformed, false, "what"));
         },
         encwire::reply_t(encwire::reply_status_t::malformed, "what")},
    };
    std::uint64_t id = 1;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        bytes_t out = {0xEE};
        ++id;
        // The shift binds before the or, so the first id, 2, gives 0x20000000002. Both halves of
        // the 64 bits are set, which catches a truncated id, and each case gets a different one.
        c.append(out, id << 40 | id);
        // The buffer held 0xEE before the append, so the frame starts one byte in.
        auto const frames = frames_in(bytes_t(out.begin() + 1, out.end()));
        ASSERT_EQ(frames.size(), 1u);
        auto const reply = encwire::parse_call_reply({frames[0].data(), frames[0].size()});
        EXPECT_EQ(reply.call_id, id << 40 | id);
        // Read with the any-status function because parse_reply would throw for the busy and
        // malformed cases instead of giving a value to compare.
        EXPECT_EQ(encwire::parse_reply_any_status(reply.reply), c.reply);
        auto const value =
            vexo::decode_message<encwire::call_reply_t>({frames[0].data(), frames[0].size()});
        EXPECT_EQ(value.call_id, reply.call_id);
        EXPECT_EQ(value.reply.type, 2);
    }
}

// A call reply's whole frame is held to the reply limit; past it, nothing
// is written.
TEST(protocol, a_call_reply_over_the_limit_is_refused_and_leaves_the_output_as_it_was) {
    encwire::sample_headers_t headers;
    // The most a plain reply takes: the call's header and id do not fit beside it.
    headers.header_1.assign(encwire::reply_limit - vexo::message_header_size - 13, 0x11);
    bytes_t plain;
    encwire::append_reply(plain, headers);
    bytes_t out = {1, 2, 3};
    EXPECT_THROW(encwire::append_call_reply(out, 1, headers), std::length_error);
    EXPECT_EQ(out, (bytes_t{1, 2, 3}));
    // Giving up those 22 bytes brings the call's payload back to the limit. Its frame is then as
    // long as the plain one at the limit, which the size check uses: the 3 bytes already there
    // plus plain.size().
    headers.header_1.resize(headers.header_1.size() - vexo::message_header_size - 8);
    encwire::append_call_reply(out, 1, headers);
    EXPECT_EQ(out.size(), 3 + plain.size());
}

// Calls that name no call, or that this build cannot read: a request error
// for the service (which answers it as any frame it cannot read), a parse
// error for the client; a later version's members are skipped.
TEST(protocol, a_call_frame_that_names_no_call_is_refused) {
    bytes_t request;
    encwire::append_call_request(request, 7, 100, some_params());
    request.erase(request.begin(), request.begin() + vexo::frame_header_size);
    bytes_t reply;
    encwire::append_call_reply(reply, 7, some_headers());
    reply.erase(reply.begin(), reply.begin() + vexo::frame_header_size);
    // The message with its header edited and its body cut to `keep` bytes
    // (none: all) and `extra` appended, the header's body length following.
    auto edited = [](bytes_t message, std::function<void(vexo::message_header_t&)> const& edit,
                     std::optional<std::size_t> keep = {}, bytes_t const& extra = {}) {
        // The order counts: the cut comes first, then the extra bytes, then the length is taken
        // from the result, and edit runs last so that it can override any field. The outer header
        // therefore always matches its body, and the faults lie within the call.
        auto header = vexo::read_message_header({message.data(), message.size()});
        if (keep) {
            message.resize(vexo::message_header_size + *keep);
        }
        message.insert(message.end(), extra.begin(), extra.end());
        header.body_size = static_cast<std::uint32_t>(message.size() - vexo::message_header_size);
        edit(header);
        vexo::write_message_header(message.data(), header);
        return message;
    };
    auto const same = [](vexo::message_header_t&) {};
    // Version 2 with a fingerprint unknown to this build: the layout is compared only at the
    // version the build knows, so the call must still be read.
    auto const later = [](vexo::message_header_t& h) {
        h.version = 2;
        h.fingerprint = 1;
    };
    // request selects the parser and the exception expected: request_error_t with a status for a
    // call request, vexo::parse_error_t for a call reply, where status is not used.
    struct case_t {
        char const* name;
        bytes_t payload;
        bool request;  // a call request, else a call reply
        bool read;
        encwire::reply_status_t status;  // of a refused request
        std::string text;
    };
    std::size_t const request_body = request.size() - vexo::message_header_size;
    std::size_t const reply_body = reply.size() - vexo::message_header_size;
    // A call request's body is 8 bytes of id, 4 of deadline and then a whole message. Keeping 8
    // leaves no deadline, and 12 + 13 leaves the enclosed header one byte short of 14. One byte
    // less or more at the end disagrees with the length in the enclosed header. That length also
    // marks where the message stops, so at a later version the trailing 9 is skipped, while at
    // version 1 an extra byte is refused.
    case_t const cases[] = {
        {"a request at a later version, a member after the request",
         edited(request, later, {}, {9}),
         true,
         true,
         {},
         ""},
        {"a request of an id alone", edited(request, same, 8), true, false,
         encwire::reply_status_t::malformed,
         "encwire: a call request of 8 bytes, shorter than its call's id and deadline (12 bytes)"},
        {"a request without its enclosed message's header", edited(request, same, 12 + 13), true,
         false, encwire::reply_status_t::malformed,
         "encwire: a call request whose 13 bytes after its id and deadline are no whole request "
         "message"},
        {"a request whose message is cut", edited(request, same, request_body - 1), true, false,
         encwire::reply_status_t::malformed, "encwire: a call request whose"},
        {"a request with a byte after its message", edited(request, same, {}, {0}), true, false,
         encwire::reply_status_t::malformed, "encwire: a call request whose"},
        {"a request at version 0", edited(request, [](auto& h) { h.version = 0; }), true, false,
         encwire::reply_status_t::version_not_supported,
         "encwire: a call request of version 0 with a layout this build does not read"},
        {"a request of another layout", edited(request, [](auto& h) { h.fingerprint ^= 1; }), true,
         false, encwire::reply_status_t::version_not_supported,
         "encwire: a call request of version 1 with a layout this build does not read"},
        {"a plain request", request_message(some_params()), true, false,
         encwire::reply_status_t::malformed,
         "encwire: a message of type 1 where a call request (type 5) was expected"},
        {"a reply at a later version, a member after the reply",
         edited(reply, later, {}, {9}),
         false,
         true,
         {},
         ""},
        {"a reply of half an id",
         edited(reply, same, 4),
         false,
         false,
         {},
         "encwire: a call reply of 4 bytes, shorter than its call's id (8 bytes)"},
        {"a reply whose message is cut",
         edited(reply, same, reply_body - 1),
         false,
         false,
         {},
         "encwire: a call reply whose"},
        {"a reply of another layout",
         edited(reply, [](auto& h) { h.fingerprint ^= 1; }),
         false,
         false,
         {},
         "encwire: a call reply of version 1 with a layout this build does not read"},
        {"a reply of the wrong type",
         edited(reply, [](auto& h) { h.type = 2; }),
         false,
         false,
         {},
         "encwire: a message of type 2 where a call reply (type 6) was expected"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        vexo::byte_view_t const payload{c.payload.data(), c.payload.size()};
        try {
            if (c.request) {
                auto const call = encwire::parse_call_request(payload);
                // Every row is built from the two calls made with id 7, so an accepted one must
                // give that id and the original contents, later version or not.
                EXPECT_EQ(call.call_id, 7u);
                EXPECT_EQ(encwire::parse_request(call.request), some_params());
            } else {
                auto const call = encwire::parse_call_reply(payload);
                EXPECT_EQ(call.call_id, 7u);
                EXPECT_EQ(encwire::parse_reply(call.reply), encwire::reply_t(some_headers()));
            }
            EXPECT_TRUE(c.read) << "read a call that must be refused";
        } catch (encwire::request_error_t const& error) {
            // Reached only rightly by a call request that must be refused; the error's status is
            // what the service's answer is built from.
            EXPECT_TRUE(c.request && !c.read) << error.what();
            EXPECT_EQ(error.status(), c.status);
            EXPECT_EQ(std::string(error.what()).rfind(c.text, 0), 0u) << error.what();
        } catch (vexo::parse_error_t const& error) {
            // A call request that ends up here fails the case, since the service needs an error
            // with a status, and a plain parse error has none to give.
            EXPECT_TRUE(!c.request && !c.read) << error.what();
            EXPECT_EQ(std::string(error.what()).rfind(c.text, 0), 0u) << error.what();
        }
    }
}

}  // namespace
