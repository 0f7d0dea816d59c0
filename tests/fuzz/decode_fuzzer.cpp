// Decodes session parameters or sample headers (by the first byte's lowest
// bit) from arbitrary bytes. Only vexo::parse_error_t may escape decoding, and
// whatever decodes must encode back to exactly the bytes read: the encoding
// has one form per value.

#include <encwire/encwire.hpp>

#include <algorithm>
#include <cstdlib>

#include <vexo/codec.hpp>

namespace {

template <class T>
void decode_and_reencode(std::uint8_t const* data, std::size_t size) {
    T const value = vexo::decode<T>(data, size);
    std::vector<std::uint8_t> const again = vexo::encode(value);
    if (again.size() != size || !std::equal(again.begin(), again.end(), data)) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    try {
        if (data[0] % 2 == 0) {
            decode_and_reencode<encwire::session_params_t>(data + 1, size - 1);
        } else {
            decode_and_reencode<encwire::sample_headers_t>(data + 1, size - 1);
        }
    } catch (vexo::parse_error_t const&) {
        // Malformed input, reported as it must be.
    }
    return 0;
}
