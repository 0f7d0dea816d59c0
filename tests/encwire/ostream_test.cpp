// The one-line text forms for logs.

#include <encwire/ostream.hpp>

#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

// The value goes through a string stream with default formatting, so the result is the text that a
// log line would hold.
template <class T>
std::string text_of(T const& value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

TEST(ostream, profile_is_its_name) {
    EXPECT_EQ(text_of(encwire::profile_t::MAIN10), "MAIN10");
    // 7 is no enumerator: the form then gives the type and the number instead of failing.
    EXPECT_EQ(text_of(static_cast<encwire::profile_t>(7)), "unknown encwire::profile_t value 7");
}

TEST(ostream, session_params_leave_out_empty_optionals) {
    encwire::session_params_t p;
    EXPECT_EQ(text_of(p),
              "{common {timescale 90000, bitrate 5000000, 1920x1080, 30/1 fps}, flag false, "
              "profile MAIN, u16_value 30}");
    p.flag = true;
    // Whether an optional is set decides, not its value: false and 0 are printed once assigned,
    // and only those left unset are skipped. 4294967295 is 2^32 - 1, the largest value of 32 bits.
    p.opt_flag_1 = false;
    p.opt_u16_4 = 0;
    p.opt_u32_6 = 4294967295u;
    EXPECT_EQ(text_of(p),
              "{common {timescale 90000, bitrate 5000000, 1920x1080, 30/1 fps}, flag true, "
              "profile MAIN, u16_value 30, opt_flag_1 false, opt_u16_4 0, "
              "opt_u32_6 4294967295}");
}

TEST(ostream, sample_headers_show_sizes_and_only_the_first_bytes) {
    encwire::sample_headers_t h;
    h.header_1 = {0x40, 0x01, 0x0C, 0x01};
    // 1 << 20 is 1048576 bytes. The text gives that full size, but hex for the first 8 bytes
    // alone, 16 digits, and then dots.
    h.header_2.assign(std::size_t{1} << 20, 0x11);
    h.header_3 = {0xFF};
    std::string const text = text_of(h);
    EXPECT_EQ(text,
              "{header_1 4 bytes 40010c01, header_2 1048576 bytes 1111111111111111..., "
              "header_3 1 byte ff}");
    EXPECT_EQ(text_of(encwire::sample_headers_t()),
              "{header_1 0 bytes, header_2 0 bytes, header_3 0 bytes}");
    // At the edge: 8 bytes are shown whole, 9 are cut.
    h.header_1.assign(8, 0xAB);
    h.header_2.assign(9, 0xCD);
    EXPECT_EQ(text_of(h),
              "{header_1 8 bytes abababababababab, header_2 9 bytes "
              "cdcdcdcdcdcdcdcd..., header_3 1 byte ff}");
}

}  // namespace
