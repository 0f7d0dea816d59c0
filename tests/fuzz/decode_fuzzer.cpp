// Decodes a type chosen by the first byte from arbitrary bytes. Only
// vexo::parse_error_t may escape reading, and whatever reads must write back
// to what was read.
//
// The selector: the first byte modulo the number of types picks the type by
// its index below. A type is only ever added at the end, so every seed, whose
// first byte is its type's index (0, 1, 2, ...), keeps its meaning whatever
// the count grows to.

#include <encwire/encwire.hpp>
#include <encwire/protocol.hpp>

#include <algorithm>
#include <cstdlib>

#include <vexo/codec.hpp>
#include <vexo/frame.hpp>

namespace {

// The encoding has one form per value: a value decoded encodes back to
// exactly the bytes read.
template <class T>
void decode_and_reencode(std::uint8_t const* data, std::size_t size) {
    T const value = vexo::decode<T>(data, size);
    std::vector<std::uint8_t> const again = vexo::encode(value);
    if (again.size() != size || !std::equal(again.begin(), again.end(), data)) {
        std::abort();
    }
}

// A request's payload, as a service reads it from a peer, at any version:
// what is read, sent again at this build's version, reads the same.
void read_request(std::uint8_t const* data, std::size_t size) {
    encwire::session_params_t const params = encwire::parse_request({data, size});
    std::vector<std::uint8_t> frame;
    encwire::append_request(frame, params);
    vexo::byte_view_t const payload{frame.data() + vexo::frame_header_size,
                                    frame.size() - vexo::frame_header_size};
    if (encwire::parse_request(payload) != params) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    constexpr unsigned type_count = 3;
    try {
        switch (data[0] % type_count) {
            case 0:
                decode_and_reencode<encwire::session_params_t>(data + 1, size - 1);
                break;
            case 1:
                decode_and_reencode<encwire::sample_headers_t>(data + 1, size - 1);
                break;
            default:
                read_request(data + 1, size - 1);
                break;
        }
    } catch (vexo::parse_error_t const&) {
        // Malformed input, reported as it must be (request_error_t is one).
    }
    return 0;
}
