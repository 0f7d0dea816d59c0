#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vexo {

// Bytes on the wire, owned.
using bytes_t = std::vector<std::uint8_t>;

// Bytes owned elsewhere.
struct byte_view_t {
    std::uint8_t const* data = nullptr;
    std::size_t size = 0;

    std::uint8_t const* begin() const noexcept { return data; }
    std::uint8_t const* end() const noexcept { return data + size; }
    bytes_t to_vector() const { return {begin(), end()}; }
};

}  // namespace vexo
