#include <encwire/encwire.hpp>

#include <utility>

namespace encwire {

sample_headers_t::sample_headers_t() = default;

// Member by member, in order: a failed copy releases the headers already
// built; a failed assignment leaves the earlier headers assigned.
sample_headers_t::sample_headers_t(sample_headers_t const& other) = default;

sample_headers_t::sample_headers_t(sample_headers_t&& other) noexcept = default;

sample_headers_t& sample_headers_t::operator=(sample_headers_t const& other) = default;

sample_headers_t& sample_headers_t::operator=(sample_headers_t&& other) noexcept {
    // A vector moved into itself ends up empty: keep a value moved into
    // itself as it is instead.
    if (this != &other) {
        header_1 = std::move(other.header_1);
        header_2 = std::move(other.header_2);
        header_3 = std::move(other.header_3);
    }
    return *this;
}

sample_headers_t::~sample_headers_t() = default;

bool sample_headers_t::operator==(sample_headers_t const& other) const noexcept {
    return vexo::members_equal(*this, other);
}

}  // namespace encwire

namespace vexo {

encwire::sample_headers_tuple_t tuple_mapping_t<encwire::sample_headers_t>::to_tuple(
    encwire::sample_headers_t value) noexcept {
    return members_to_tuple(value);
}

encwire::sample_headers_t tuple_mapping_t<encwire::sample_headers_t>::from_tuple(
    encwire::sample_headers_tuple_t t) noexcept {
    return members_from_tuple<encwire::sample_headers_t>(std::move(t));
}

}  // namespace vexo
