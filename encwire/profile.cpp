#include <encwire/encwire.hpp>

#include <cstring>

#include <vexo/exception_builder.hpp>
#include <vexo/parse_error.hpp>

namespace encwire {

std::string to_string(profile_t profile) {
    switch (profile) {
        case profile_t::MAIN:
            return "MAIN";
        case profile_t::MAIN10:
            return "MAIN10";
        case profile_t::MAIN_STILL:
            return "MAIN_STILL";
        case profile_t::FORMAT_RANGE_EXTENSIONS:
            return "FORMAT_RANGE_EXTENSIONS";
        case profile_t::HIGH:
            return "HIGH";
        case profile_t::SCREEN_CONTENT:
            return "SCREEN_CONTENT";
    }
    // Composed right to left in place, so that the string is allocated once
    // and no locale is consulted.
    static constexpr char prefix[] = "unknown encwire::profile_t value ";
    constexpr std::size_t prefix_size = sizeof prefix - 1;
    char text[prefix_size + 11];  // "-2147483648" is the longest int
    char* first = text + sizeof text;
    int const value = static_cast<int>(profile);
    // Negated in unsigned arithmetic, which INT_MIN survives.
    unsigned int magnitude =
        value < 0 ? 0u - static_cast<unsigned int>(value) : static_cast<unsigned int>(value);
    do {
        *--first = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) {
        *--first = '-';
    }
    first -= prefix_size;
    std::memcpy(first, prefix, prefix_size);
    return {first, text + sizeof text};
}

}  // namespace encwire

namespace vexo {

namespace {

using builder_t = exception_builder_t<parse_error_t, default_exception_factory_t<parse_error_t>>;

// The builder is gone before the throw: unwinding through a frame that still
// owns it would cost more than the whole rejection otherwise.
[[gnu::noinline]] std::string rejection_text(int value) {
    builder_t message;
    message << "bad encwire::profile_t value " << value;
    return message.text();
}

// The rejecting path, kept out of from_underlying so that accepting a value
// makes no stream and touches no locale.
[[noreturn, gnu::cold, gnu::noinline]] void reject_profile(int value) {
    throw default_exception_factory_t<parse_error_t>{}(rejection_text(value));
}

}  // namespace

encwire::profile_t enum_mapping_t<encwire::profile_t>::from_underlying(int value) {
    auto const profile = static_cast<encwire::profile_t>(value);
    switch (profile) {
        case encwire::profile_t::MAIN:
        case encwire::profile_t::MAIN10:
        case encwire::profile_t::MAIN_STILL:
        case encwire::profile_t::FORMAT_RANGE_EXTENSIONS:
        case encwire::profile_t::HIGH:
        case encwire::profile_t::SCREEN_CONTENT:
            return profile;
    }
    reject_profile(value);
}

}  // namespace vexo
