// Every allocation of every allocating operation made to fail in turn: the
// operation completes or throws std::bad_alloc, nothing leaks, and every
// object stays valid and comparable.

#include <encwire/encwire.hpp>
#include <encwire/protocol.hpp>

#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <vexo/bytes.hpp>
#include <vexo/codec.hpp>
#include <vexo/parse_error.hpp>

#include "support/alloc_sweep.hpp"

namespace {

using encwire::profile_t;
using encwire::sample_headers_t;
using encwire::session_params_t;
using encwire_test::sweep_allocation_failures;
using vexo::bytes_t;

// compare() cuts the range to the text's length, so a text shorter than the prefix compares
// unequal instead of throwing. An empty prefix matches every text.
bool starts_with(std::string const& text, std::string const& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Lengths and fill bytes differ per header, so a mixed-up copy is noticed: seed 1 gives 100 bytes
// of 1, 200 of 2 and 300 of 3. The casts bring seed + 1 and seed + 2 back from int to a byte,
// wrapping past 255.
sample_headers_t some_headers(std::uint8_t seed) {
    sample_headers_t h;
    h.header_1.assign(100, seed);
    h.header_2.assign(200, static_cast<std::uint8_t>(seed + 1));
    h.header_3.assign(300, static_cast<std::uint8_t>(seed + 2));
    return h;
}

// Smaller than some_headers: copying those over these must allocate.
sample_headers_t small_headers() {
    sample_headers_t h;
    h.header_1 = {1};
    h.header_2 = {2, 2};
    h.header_3 = {3, 3, 3};
    return h;
}

session_params_t some_params() {
    session_params_t p;
    p.profile = profile_t::HIGH;
    p.opt_u16_3 = 3;
    p.opt_u32_5 = 5;
    return p;
}

TEST(allocation_failure, to_string) {
    for (int value : {4, 123456, -7}) {
        SCOPED_TRACE(value);
        // Computed before the sweep starts, so no allocation is failing while the reference text
        // is made.
        std::string const expected = encwire::to_string(static_cast<profile_t>(value));
        std::size_t const points =
            sweep_allocation_failures([] { return std::string(); },
                                      [value](std::string& text) {
                                          text = encwire::to_string(static_cast<profile_t>(value));
                                      },
                                      [&](std::string const& text, bool threw) {
                                          // When to_string throws, the assignment never runs and
                                          // the text is still the empty string from the setup.
                                          EXPECT_EQ(text, threw ? std::string() : expected);
                                      });
        EXPECT_EQ(points, 1u);
    }
}

TEST(allocation_failure, rejecting_from_underlying) {
    std::string const expected = "bad encwire::profile_t value -5";
    // The optional tells "no parse error was caught" apart from a parse error with an empty
    // message. Only parse_error_t is caught inside the operation, so std::bad_alloc passes through
    // to the sweep and is reported as threw.
    std::size_t const points =
        sweep_allocation_failures([] { return std::optional<std::string>(); },
                                  [](std::optional<std::string>& message) {
                                      try {
                                          vexo::enum_mapping_t<profile_t>::from_underlying(-5);
                                      } catch (vexo::parse_error_t const& error) {
                                          // Storing the 31-character text can itself allocate. If
                                          // that fails, std::bad_alloc leaves the handler and the
                                          // optional stays empty.
                                          message = error.what();
                                      }
                                  },
                                  [&](std::optional<std::string> const& message, bool threw) {
                                      if (threw) {
                                          return;
                                      }
                                      // A failure inside the builder's stream is absorbed: the
                                      // parse error comes with the text written before it.
                                      ASSERT_TRUE(message.has_value());
                                      // The arguments are reversed on purpose: the message
                                      // received must be a prefix of the expected text. A message
                                      // cut to "bad encwire::" passes, and so does an empty one,
                                      // but altered text doesn't.
                                      EXPECT_TRUE(starts_with(expected, *message)) << *message;
                                  });
    // A range and not an exact count, because how often strings and streams allocate depends on
    // the standard library.
    EXPECT_GE(points, 1u);
    EXPECT_LE(points, 3u);
}

TEST(allocation_failure, copies_of_sample_headers) {
    // old has the same contents that assigned starts with, and it is never written, so the check
    // can still tell what assigned held before a failed copy.
    struct state_t {
        sample_headers_t source = some_headers(1);
        sample_headers_t const old = small_headers();
        std::optional<sample_headers_t> constructed;
        sample_headers_t assigned = small_headers();
    };
    // Building state_t allocates for several sets of headers, yet the count expected below is 3:
    // only allocations made by the operation are failure points, not those of the setup. If the
    // copy throws inside emplace, the optional stays empty.
    std::size_t const construction_points = sweep_allocation_failures(
        [] { return state_t(); }, [](state_t& s) { s.constructed.emplace(s.source); },
        [](state_t const& s, bool threw) {
            EXPECT_EQ(s.source, some_headers(1));
            EXPECT_EQ(s.constructed.has_value(), !threw);
            if (!threw) {
                EXPECT_EQ(*s.constructed, s.source);
            }
        });
    EXPECT_EQ(construction_points, 3u);

    // The target's headers of 1, 2 and 3 bytes are replaced by 100, 200 and 300. With larger
    // targets the copy could reuse their storage, and there would be fewer failure points.
    std::size_t const assignment_points = sweep_allocation_failures(
        [] { return state_t(); }, [](state_t& s) { s.assigned = s.source; },
        [](state_t const& s, bool threw) {
            EXPECT_EQ(s.source, some_headers(1));
            if (!threw) {
                EXPECT_EQ(s.assigned, s.source);
                return;
            }
            // In member order, without rollback: the headers before the one
            // that failed hold the new bytes, that one and those after it the
            // old bytes.
            bytes_t const* const fresh[] = {&s.source.header_1, &s.source.header_2,
                                            &s.source.header_3};
            bytes_t const* const stale[] = {&s.old.header_1, &s.old.header_2, &s.old.header_3};
            bytes_t const* const now[] = {&s.assigned.header_1, &s.assigned.header_2,
                                          &s.assigned.header_3};
            // Counts the leading headers that already hold the new bytes. If the second allocation
            // fails, header_1 has its 100 new bytes while header_2 is still {2, 2}, so the count
            // stops at 1 and the loop below checks header_2 and header_3 against the old bytes.
            std::size_t assigned = 0;
            while (assigned < 3 && *now[assigned] == *fresh[assigned]) {
                ++assigned;
            }
            // With a count of 3 the loop below would check nothing, so this case needs its own
            // expectation.
            EXPECT_LT(assigned, 3u) << "the assignment threw but every header was copied";
            for (std::size_t member = assigned; member < 3; ++member) {
                EXPECT_EQ(*now[member], *stale[member]) << "header_" << member + 1;
            }
        });
    EXPECT_EQ(assignment_points, 3u);
}

TEST(allocation_failure, copies_of_session_params_allocate_nothing) {
    struct state_t {
        session_params_t source = some_params();
        std::optional<session_params_t> constructed;
        session_params_t assigned;
    };
    std::size_t const points = sweep_allocation_failures([] { return state_t(); },
                                                         [](state_t& s) {
                                                             s.constructed.emplace(s.source);
                                                             s.assigned = s.source;
                                                         },
                                                         [](state_t const& s, bool threw) {
                                                             EXPECT_FALSE(threw);
                                                             EXPECT_EQ(s.assigned, s.source);
                                                         });
    // Zero points means neither the copy construction nor the assignment asked for memory. A
    // member that owns heap storage would break this count.
    EXPECT_EQ(points, 0u);
}

// Sweeps encode and decode separately and returns the sum of their failure points, so a caller
// pins only the total. T needs operator== for the comparison after decoding.
template <class T>
std::size_t sweep_codec(T const& value) {
    bytes_t const encoded = vexo::encode(value);
    // out is assigned only after encode has returned, so a failure leaves it as the empty buffer
    // from the setup.
    std::size_t const encode_points = sweep_allocation_failures(
        [] { return bytes_t(); }, [&](bytes_t& out) { out = vexo::encode(value); },
        [&](bytes_t const& out, bool threw) { EXPECT_EQ(out, threw ? bytes_t() : encoded); });
    std::size_t const decode_points =
        sweep_allocation_failures([] { return std::optional<T>(); },
                                  [&](std::optional<T>& out) { out = vexo::decode<T>(encoded); },
                                  [&](std::optional<T> const& out, bool threw) {
                                      // A failed decode must leave no value at all, not a partly
                                      // filled one.
                                      EXPECT_EQ(out.has_value(), !threw);
                                      if (out) {
                                          EXPECT_EQ(*out, value);
                                      }
                                  });
    return encode_points + decode_points;
}

// A reply copied over one of the other kind: a failed copy leaves the target
// as it was, its status still saying which payload it holds.
TEST(allocation_failure, copies_of_replies_over_the_other_kind) {
    // 300 characters don't fit a string's internal buffer, so copying the rejected reply has to
    // allocate.
    std::string const text(300, 'r');
    struct case_t {
        char const* name;
        encwire::reply_t source;
        encwire::reply_t target;
    };
    case_t const cases[] = {
        {"rejected over ok",
         {encwire::reply_status_t::rejected, text},
         encwire::reply_t(some_headers(1))},
        {"ok over rejected",
         encwire::reply_t(some_headers(1)),
         {encwire::reply_status_t::rejected, text}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        struct state_t {
            encwire::reply_t source;
            encwire::reply_t target;
        };
        std::size_t const points = sweep_allocation_failures(
            [&] {
                // Each run works on fresh copies, so c stays untouched and can serve as the
                // reference for both the old and the new contents.
                return state_t{c.source, c.target};
            },
            [](state_t& s) { s.target = s.source; },
            [&](state_t const& s, bool threw) {
                EXPECT_EQ(s.source, c.source);
                // Stricter than for sample headers, where a failed assignment may leave some
                // members new: here the target is either entirely the old reply or entirely the
                // new one.
                EXPECT_EQ(s.target, threw ? c.target : c.source);
                EXPECT_EQ(s.target.ok(), threw ? c.target.ok() : c.source.ok());
            });
        // Only a lower bound, because the two directions copy different payloads: one text in the
        // first case, three headers in the second.
        EXPECT_GE(points, 1u);
    }
}

TEST(allocation_failure, encode_and_decode) {
    // Session parameters: the output buffer only.
    EXPECT_EQ(sweep_codec(some_params()), 1u);
    // Sample headers: encode reads the value in place and fills one buffer
    // (1); decode allocates the three headers.
    EXPECT_EQ(sweep_codec(some_headers(7)), 4u);
}

}  // namespace
