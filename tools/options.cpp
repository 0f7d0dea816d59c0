/*
 * Builds the checks that CLI11 runs on an option's text. Each returns an empty string to accept
 * the value, or the message that refuses it, and leaves the text unchanged.
 */
#include "options.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <vexo/parse_error.hpp>
#include <vexo/resolve.hpp>

namespace encwire_tool {

CLI::Validator decimal_in(unsigned long long min, unsigned long long max) {
    std::string const range = std::to_string(min) + " to " + std::to_string(max);
    return {[min, max, range](std::string& text) -> std::string {
                // Nineteen digits cannot overflow: 9999999999999999999 is below the 64-bit
                // maximum, 18446744073709551615. Longer text is refused even when it is only
                // leading zeros. Signs and spaces are refused here because strtoull would take
                // them, reading "-1" as a huge number.
                bool const digits = !text.empty() && text.size() <= 19 &&
                                    std::all_of(text.begin(), text.end(),
                                                [](char c) { return c >= '0' && c <= '9'; });
                if (!digits) {
                    return "\"" + text + "\" is not a decimal number from " + range;
                }
                unsigned long long const value = std::strtoull(text.c_str(), nullptr, 10);
                if (value < min || value > max) {
                    return text + " is out of range (" + range + ")";
                }
                return {};
            },
            "UINT:" + range};
}

CLI::Validator seconds_in(double min, double max) {
    return {[min, max](std::string& text) -> std::string {
                char* end = nullptr;
                double const value = std::strtod(text.c_str(), &end);
                // strtod also takes "1e3", "0x10", "nan" and leading spaces, which the character
                // set rules out. The end check catches "1.2.3", where parsing stops after "1.2".
                bool const plain = !text.empty() && end == text.c_str() + text.size() &&
                                   text.find_first_not_of("0123456789.") == std::string::npos;
                // A long enough run of digits passes the plain check yet overflows to infinity.
                if (!plain || !std::isfinite(value)) {
                    return "\"" + text + "\" is not a number of seconds";
                }
                if (value < min || value > max) {
                    return text + " is out of range (" + CLI::detail::to_string(min) + " to " +
                           CLI::detail::to_string(max) + " seconds)";
                }
                return {};
            },
            "SECONDS"};
}

CLI::Validator host_port() {
    return {[](std::string& text) -> std::string {
                try {
                    // Parsed only to see whether it throws; the result is dropped.
                    vexo::parse_host_port(text);
                } catch (vexo::parse_error_t const& error) {
                    return error.what();
                }
                return {};
            },
            "HOST:PORT"};
}

}  // namespace encwire_tool
