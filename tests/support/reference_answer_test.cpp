// What `encwire serve`'s reference answer says it did, beside the reply it
// appended: the status a caller counts by must be the one on the wire.

#include <common/reference_answer.hpp>

#include <encwire/protocol.hpp>

#include <string>

#include <gtest/gtest.h>
#include <vexo/codec.hpp>
#include <vexo/message.hpp>

#include "support/frames.hpp"

namespace {

using vexo::bytes_t;

// The payload of the request frame for `params`.
bytes_t request_payload(encwire::session_params_t const& params) {
    bytes_t frame;
    encwire::append_request(frame, params);
    // frames_in takes the length prefix off again, leaving the bare payload that answer() is
    // handed; at(0) throws std::out_of_range if no whole frame was appended.
    return encwire_test::frames_in(frame).at(0);
}

TEST(answer, returns_the_status_of_the_reply_it_appends) {
    encwire::session_params_t served;
    served.common.width = 3840;
    encwire::session_params_t profile_7;
    // The cast is needed because 7 belongs to no named profile; it is one of the gaps listed in
    // non_profiles.
    profile_7.profile = static_cast<encwire::profile_t>(7);
    bytes_t health;
    encwire::append_health_request(health);
    struct case_t {
        char const* name;
        bytes_t request;
        encwire::reply_status_t status;
        bool headerless;  // the reply is protocol version 1's: status byte first
    };
    case_t const cases[] = {
        {"a session", request_payload(served), encwire::reply_status_t::ok, false},
        {"profile 7", request_payload(profile_7), encwire::reply_status_t::rejected, false},
        {"a bare body, as protocol version 1 sent it", vexo::encode(served),
         encwire::reply_status_t::rejected, true},
        {"another message type", encwire_test::frames_in(health).at(0),
         encwire::reply_status_t::malformed, false},
        {"nothing", {}, encwire::reply_status_t::rejected, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        bytes_t out;
        // With a reply already in the buffer, an answer that cleared it would leave one frame
        // instead of two, and frames[1] is the reply under test.
        encwire::append_rejection(out, "an earlier reply");
        EXPECT_EQ(encwire_common::answer({c.request.data(), c.request.size()}, out), c.status);
        auto const frames = encwire_test::frames_in(out);
        ASSERT_EQ(frames.size(), 2u) << "one reply appended after what was there";
        bytes_t const& reply = frames[1];
        if (c.headerless) {
            ASSERT_FALSE(reply.empty());
            EXPECT_EQ(reply[0], static_cast<std::uint8_t>(c.status));
            // The checks below skip a message header, which this reply does not have.
            continue;
        }
        // Strictly greater, because the status sits at index message_header_size: a reply of the
        // header alone would be read past its end.
        ASSERT_GT(reply.size(), vexo::message_header_size);
        EXPECT_EQ(reply[vexo::message_header_size], static_cast<std::uint8_t>(c.status));
        if (c.status == encwire::reply_status_t::ok) {
            // Only an accepted session has its whole content compared, against headers computed
            // from the same parameters the request encoded.
            EXPECT_EQ(encwire::parse_reply({reply.data(), reply.size()}),
                      encwire::reply_t(encwire_common::headers_for(served)));
        }
    }
}

}  // namespace
