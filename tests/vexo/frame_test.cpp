/*
 * Checks how payloads are framed behind a 4-byte little-endian length and how a reader gets them
 * back from chunks cut at arbitrary places. stream_of builds a stream with the writing functions,
 * and frames_in_chunks passes it through a frame_reader_t, so many tests are round trips compared
 * with the payloads they began with. The reader is driven in one order: feed a chunk, call next()
 * until it gives nothing, then feed again. The remaining tests look at what that order rests on:
 * where a frame's bytes lie, how much is allocated, and what stays behind after a refusal, a move
 * or keep_unread.
 */
#include <vexo/frame.hpp>
#include <vexo/parse_error.hpp>

#include <algorithm>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/alloc_control.hpp"

namespace {

using vexo::bytes_t;

// Reserves four bytes per payload, appends the payload, then lets finish_frame fill in the length
// from the buffer's size. For {{1}, {}} the result is 1 0 0 0 1 0 0 0 0, nine bytes.
bytes_t stream_of(std::vector<bytes_t> const& payloads) {
    bytes_t stream;
    for (auto const& payload : payloads) {
        // An index, not a pointer: the resize and insert below may reallocate the vector.
        std::size_t const start = stream.size();
        stream.resize(start + vexo::frame_header_size);
        stream.insert(stream.end(), payload.begin(), payload.end());
        vexo::finish_frame(stream, start);
    }
    return stream;
}

// Feeds `stream` in chunks of the given sizes (the last repeated), taking
// every frame as it completes.
std::vector<bytes_t> frames_in_chunks(bytes_t const& stream, std::vector<std::size_t> sizes,
                                      std::size_t limit = 1000) {
    // A fresh reader for each call, so a refusal or leftover from one chunking cannot reach the
    // next.
    vexo::frame_reader_t reader(limit);
    std::vector<bytes_t> frames;
    std::size_t at = 0;
    for (std::size_t i = 0; at < stream.size(); ++i) {
        // The inner min repeats the last size, the outer one trims the final chunk. With sizes {2,
        // 3} a 10-byte stream is cut into 2, 3, 3 and 2. `sizes` must not be empty, and its last
        // entry must not be 0, or `at` would stop advancing.
        std::size_t const size = std::min(sizes[std::min(i, sizes.size() - 1)], stream.size() - at);
        // A separate copy that dies at the end of this turn, so a reader that still pointed into
        // an earlier chunk would read freed memory.
        bytes_t chunk(stream.begin() + static_cast<std::ptrdiff_t>(at),
                      stream.begin() + static_cast<std::ptrdiff_t>(at + size));
        reader.feed(chunk.data(), chunk.size());
        // Taking frames until next() gives none is required before the next feed, which otherwise
        // throws a logic_error. to_vector copies because a frame may point into `chunk`.
        while (auto frame = reader.next()) {
            frames.push_back(frame->to_vector());
        }
        at += size;
    }
    EXPECT_EQ(reader.buffered(), 0u) << "a whole stream leaves nothing held";
    return frames;
}

TEST(frame, header_is_little_endian_and_refuses_what_32_bits_cannot_say) {
    std::uint8_t header[vexo::frame_header_size] = {};
    vexo::write_frame_header(header, 0x01020304);
    EXPECT_EQ(bytes_t(header, header + 4), bytes_t({4, 3, 2, 1}));
    EXPECT_THROW(vexo::write_frame_header(header, vexo::max_frame_payload + 1), std::length_error);

    // begin_frame and finish_frame append, after whatever the buffer holds.
    bytes_t frame = {9, 9};
    // begin_frame returns the index at which its header starts, here 2, behind the two 9s.
    // finish_frame needs that index to count the payload: 7 bytes in all, less 2 before the header
    // and 4 of header, leaves a length of 1.
    std::size_t const start = vexo::begin_frame(frame);
    EXPECT_EQ(start, 2u);
    frame.push_back(7);
    vexo::finish_frame(frame, start);
    EXPECT_EQ(frame, bytes_t({9, 9, 1, 0, 0, 0, 7}));
    // The inner call runs first and appends a header at index 7; finish_frame then sees 11 bytes
    // and writes a length of 11 - 7 - 4 = 0.
    vexo::finish_frame(frame, vexo::begin_frame(frame));  // an empty one after it
    EXPECT_EQ(frame, bytes_t({9, 9, 1, 0, 0, 0, 7, 0, 0, 0, 0}));
    // Three bytes cannot hold the 4-byte header, so there is nowhere to write the length.
    bytes_t too_short(3);
    EXPECT_THROW(vexo::finish_frame(too_short), std::invalid_argument);
}

TEST(frame_reader, gives_the_same_frames_whatever_the_chunks) {
    // Empty payloads stand first and in the middle, so a frame that is complete with its header
    // alone is met too. The 300-byte one needs two bytes of the length: 300 is 0x2C, 0x01.
    std::vector<bytes_t> const payloads = {{}, {1}, bytes_t(300, 0x42), {7, 8, 9}, {}, {5}};
    bytes_t const stream = stream_of(payloads);
    struct case_t {
        char const* name;
        std::vector<std::size_t> sizes;
    };
    case_t const cases[] = {
        {"whole", {stream.size()}},  {"a byte at a time", {1}},
        {"inside a header", {2, 3}}, {"header, then payload", {4, 1, 4, 300}},
        {"odd sizes", {7, 13, 5}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(frames_in_chunks(stream, c.sizes), payloads);
    }
}

TEST(frame_reader, a_frame_whole_in_its_chunk_is_given_in_place) {
    bytes_t const stream = stream_of({{1, 2, 3}, {4}});
    vexo::frame_reader_t reader(100);
    reader.feed(stream.data(), stream.size());
    auto const first = reader.next();
    ASSERT_TRUE(first);
    // Equal pointers prove that nothing was copied: the payload starts right after the 4 header
    // bytes in the caller's own buffer. That buffer has to outlive the use of the frame.
    EXPECT_EQ(first->data, stream.data() + 4);
    // Only a header held: the payload that completes it is read in place too.
    vexo::frame_reader_t split(100);
    split.feed(stream.data(), 4);
    // This call takes in the header, which is why missing() can then name the 3 payload bytes and
    // no longer a part of the header.
    EXPECT_FALSE(split.next());
    EXPECT_EQ(split.missing(), 3u);
    split.feed(stream.data() + 4, 3);
    auto const second = split.next();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->data, stream.data() + 4);
}

TEST(frame_reader, reports_what_it_holds_and_what_is_missing) {
    // 14 bytes: a header of 4 and a payload of 10. Until the header is whole, missing() counts
    // towards the header; after that, towards the payload.
    bytes_t const stream = stream_of({bytes_t(10, 1)});
    vexo::frame_reader_t reader(100);
    EXPECT_EQ(reader.missing(), 4u);
    reader.feed(stream.data(), 2);
    EXPECT_FALSE(reader.next());
    EXPECT_EQ(reader.buffered(), 2u);
    EXPECT_EQ(reader.missing(), 2u);
    // Now 7 bytes are held, the header and 3 of 10 payload bytes, so 7 are still missing.
    reader.feed(stream.data() + 2, 5);
    EXPECT_FALSE(reader.next());
    EXPECT_EQ(reader.buffered(), 7u);
    EXPECT_EQ(reader.missing(), 7u);
    reader.feed(stream.data() + 7, 7);
    EXPECT_TRUE(reader.next());
    EXPECT_EQ(reader.buffered(), 0u);
    EXPECT_EQ(reader.missing(), 4u);
}

TEST(frame_reader, refuses_a_length_above_its_limit_before_storing_it_and_for_good) {
    struct case_t {
        char const* name;
        bytes_t fed;
    };
    // The limit is 100. The lengths refused are 101, one above it, and 0x40000000, which is 1 GiB;
    // in the last case a valid one-byte frame comes out before the refusal.
    case_t const cases[] = {
        {"the header alone", {101, 0, 0, 0}},
        {"with payload bytes", {0, 0, 0, 0x40, 1, 2, 3}},
        {"after a good frame", {1, 0, 0, 0, 9, 101, 0, 0, 0}},
    };
    bytes_t const more = {1, 0, 0, 0, 7};
    for (auto const& c : cases) {
        // Whole, the refused header is read where it was fed; a byte at a
        // time, from the reader's storage: the refusal is the same.
        for (std::size_t const chunk : {c.fed.size(), std::size_t{1}}) {
            SCOPED_TRACE(std::string(c.name) + ", chunks of " + std::to_string(chunk));
            vexo::frame_reader_t reader(100);
            // Created after the reader and the trace text, so their allocations are not counted.
            encwire_test::alloc_counter_t counter;
            bool refused = false;
            for (std::size_t at = 0; at < c.fed.size() && !refused; at += chunk) {
                reader.feed(c.fed.data() + at, std::min(chunk, c.fed.size() - at));
                try {
                    while (reader.next()) {
                    }
                } catch (vexo::parse_error_t const&) {
                    refused = true;
                }
            }
            EXPECT_TRUE(refused);
            EXPECT_LE(counter.largest(), 256u) << "only the message, nothing for the payload";
            // Every later call is refused alike, however the header came.
            EXPECT_THROW(reader.next(), vexo::parse_error_t);
            EXPECT_THROW(reader.feed(more.data(), more.size()), vexo::parse_error_t);
            EXPECT_THROW(reader.keep_unread(), vexo::parse_error_t);
            // missing() does not throw after a refusal; it answers 0, since no further bytes could
            // help.
            EXPECT_EQ(reader.missing(), 0u);
        }
    }
    vexo::frame_reader_t reader(100);
    bytes_t const over = {101, 0, 0, 0};
    reader.feed(over.data(), over.size());
    EXPECT_THAT([&] { reader.next(); },
                testing::ThrowsMessage<vexo::parse_error_t>(
                    testing::StrEq("vexo: a frame of 101 bytes exceeds the limit of 100 bytes")));
    // Exactly the limit is a frame.
    bytes_t const at_limit = stream_of({bytes_t(100, 5)});
    EXPECT_EQ(frames_in_chunks(at_limit, {1}, 100).size(), 1u);
}

TEST(frame_reader, stores_no_more_than_it_was_fed) {
    bytes_t const stream = stream_of({bytes_t(60000, 3)});
    vexo::frame_reader_t reader(65536);
    encwire_test::alloc_counter_t counter;
    // A header and 6 payload bytes. The announced 60,000 lies under the limit of 65,536, so the
    // length is accepted and the reader could be tempted to reserve the whole payload at once.
    reader.feed(stream.data(), 10);  // announces 60,000
    EXPECT_FALSE(reader.next());
    EXPECT_LE(counter.largest(), 16u) << "10 bytes fed";
}

TEST(frame_reader, gives_back_a_large_frames_storage_once_it_is_taken) {
    // Between frames a reader holds next to nothing, however large the last
    // frame was: a service keeps one per idle connection.
    bytes_t const stream = stream_of({bytes_t(60000, 3)});
    vexo::frame_reader_t reader(65536);
    // The frame is split over two chunks, so its first part has to be kept in storage; a frame
    // whole in one chunk would be given in place and leave nothing to free.
    reader.feed(stream.data(), 30000);
    EXPECT_FALSE(reader.next());
    reader.feed(stream.data() + 30000, stream.size() - 30000);
    ASSERT_TRUE(reader.next());  // given out of the reader's storage
    encwire_test::alloc_counter_t counter;
    // The call after the frame is what frees the storage, so the data of a frame taken before is
    // gone from here on. The counter starts after that frame was taken and sees this one release.
    EXPECT_FALSE(reader.next());
    EXPECT_EQ(counter.frees(), 1u);
}

TEST(frame_reader, keep_unread_lets_the_caller_reuse_its_chunk) {
    std::vector<bytes_t> const payloads = {{1}, {2, 2}, {3, 3, 3}};
    bytes_t chunk = stream_of(payloads);
    vexo::frame_reader_t reader(100);
    reader.feed(chunk.data(), chunk.size());
    auto const first = reader.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->to_vector(), payloads[0]);
    // 13 of the 18 bytes are unread here, and the reader has to copy them before the chunk is
    // overwritten. Were it still reading the chunk, the next length would be 0xEEEEEEEE, far above
    // the limit of 100.
    reader.keep_unread();
    std::fill(chunk.begin(), chunk.end(), 0xEE);  // the caller's buffer, reused
    std::vector<bytes_t> rest;
    while (auto frame = reader.next()) {
        rest.push_back(frame->to_vector());
    }
    EXPECT_EQ(rest, std::vector<bytes_t>(payloads.begin() + 1, payloads.end()));
}

TEST(frame_reader, a_reader_moved_from_is_empty_and_usable) {
    // Moved just after a frame was given out of its storage, whose start has
    // then moved past it: what a careless move carries over.
    bytes_t const stream = stream_of({bytes_t(10, 1), bytes_t(10, 2)});
    bytes_t const next_frame = stream_of({{9, 9}});
    for (bool const assign : {false, true}) {
        SCOPED_TRACE(assign ? "move assignment" : "move construction");
        vexo::frame_reader_t source(100);
        // 5 and then 15 of 28 bytes: the first frame takes 14 and is given out, which leaves 6
        // held, the second header and 2 payload bytes.
        source.feed(stream.data(), 5);
        EXPECT_FALSE(source.next());
        source.feed(stream.data() + 5, 15);
        ASSERT_TRUE(source.next());  // out of storage, the next frame's start still pending

        // A limit of 1 on purpose: unless the move brings the source's limit of 100 along, the
        // 10-byte frame below would be refused.
        vexo::frame_reader_t target(1);
        if (assign) {
            target = std::move(source);
        } else {
            // Move construction makes the temporary, and assigning it to `target` is a move as
            // well, so the state goes through two moves here.
            target = vexo::frame_reader_t(std::move(source));
        }
        // NOLINTBEGIN(bugprone-use-after-move): what a moved-from reader does is the point
        EXPECT_EQ(source.buffered(), 0u);
        EXPECT_EQ(source.missing(), 4u);
        EXPECT_FALSE(source.next());
        source.feed(next_frame.data(), next_frame.size());
        auto const fresh = source.next();
        ASSERT_TRUE(fresh);
        EXPECT_EQ(fresh->to_vector(), bytes_t({9, 9}));
        // NOLINTEND(bugprone-use-after-move)

        // The target goes on where the source was.
        EXPECT_FALSE(target.next());
        EXPECT_EQ(target.buffered(), 6u);
        target.feed(stream.data() + 20, stream.size() - 20);
        auto const rest = target.next();
        ASSERT_TRUE(rest);
        EXPECT_EQ(rest->to_vector(), bytes_t(10, 2));
    }
    // A refusal goes with the reader; the source starts again.
    bytes_t const over = {101, 0, 0, 0};
    for (bool const assign : {false, true}) {
        SCOPED_TRACE(assign ? "refused, move assignment" : "refused, move construction");
        vexo::frame_reader_t source(100);
        source.feed(over.data(), over.size());
        EXPECT_THROW(source.next(), vexo::parse_error_t);

        vexo::frame_reader_t target(100);
        if (assign) {
            target = std::move(source);
        } else {
            target = vexo::frame_reader_t(std::move(source));
        }
        // The refusal has to survive the move, or a refused stream could be read on simply by
        // moving its reader.
        EXPECT_THROW(target.next(), vexo::parse_error_t);
        // NOLINTBEGIN(bugprone-use-after-move)
        source.feed(next_frame.data(), next_frame.size());
        auto const fresh = source.next();
        ASSERT_TRUE(fresh);
        EXPECT_EQ(fresh->to_vector(), bytes_t({9, 9}));
        // NOLINTEND(bugprone-use-after-move)
    }
}

TEST(frame_reader, a_chunk_fed_before_the_last_was_taken_is_a_logic_error) {
    bytes_t const stream = stream_of({{1}, {2}});
    vexo::frame_reader_t reader(100);
    reader.feed(stream.data(), stream.size());
    // Takes the first of two frames. The second is still unread in the chunk, which is what makes
    // the feed below an error.
    EXPECT_TRUE(reader.next());
    EXPECT_THROW(reader.feed(stream.data(), stream.size()), std::logic_error);
}

TEST(frame_reader, random_chunkings_of_random_streams_agree_with_one_whole_read) {
    // A fixed seed, and the engine's sequence is set by the standard, so a failing round comes
    // back on the next run.
    std::mt19937 random(20261216);
    for (int round = 0; round < 200; ++round) {
        // 0 to 7 payloads of 0 to 39 bytes. With none the stream is empty, nothing is fed, and the
        // expected list is empty as well.
        std::vector<bytes_t> payloads(random() % 8);
        for (auto& payload : payloads) {
            payload.resize(random() % 40);
            for (auto& byte : payload) {
                byte = static_cast<std::uint8_t>(random());
            }
        }
        bytes_t const stream = stream_of(payloads);
        std::vector<std::size_t> sizes(5);
        for (auto& size : sizes) {
            // From 1 to 17. The 1 matters: a last size of 0 would be repeated without end in
            // frames_in_chunks.
            size = 1 + random() % 17;
        }
        ASSERT_EQ(frames_in_chunks(stream, sizes), payloads) << "round " << round;
    }
}

}  // namespace
