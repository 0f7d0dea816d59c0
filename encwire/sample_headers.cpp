#include <encwire/detail/members.hpp>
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
    return header_1 == other.header_1 && header_2 == other.header_2 && header_3 == other.header_3;
}

}  // namespace encwire

namespace vexo {

// The mapping below is written out; the member list is what the JSON, text
// and tool forms read. A member added to one and not the other stops here.
static_assert(std::is_same_v<encwire::sample_headers_tuple_t,
                             encwire::detail::member_types_t<encwire::sample_headers_t>>,
              "sample_headers_tuple_t and the member list of sample_headers_t disagree");

encwire::sample_headers_tuple_t tuple_mapping_t<encwire::sample_headers_t>::to_tuple(
    encwire::sample_headers_t value) noexcept {
    return {std::move(value.header_1), std::move(value.header_2), std::move(value.header_3)};
}

encwire::sample_headers_t tuple_mapping_t<encwire::sample_headers_t>::from_tuple(
    encwire::sample_headers_tuple_t t) noexcept {
    encwire::sample_headers_t value;
    value.header_1 = std::move(std::get<0>(t));
    value.header_2 = std::move(std::get<1>(t));
    value.header_3 = std::move(std::get<2>(t));
    return value;
}

}  // namespace vexo
