/*
 * Defines copying, moving, equality and the tuple mapping for the message types of a call and its
 * reply. Equality and the mapping work from each type's member list, so they follow a change to
 * that list by themselves. The exception is enclosed_message_t's move assignment, which names its
 * members one by one and has to be kept in step by hand.
 */
#include <encwire/encwire.hpp>

#include <utility>

namespace encwire {

enclosed_message_t::enclosed_message_t() = default;
enclosed_message_t::enclosed_message_t(enclosed_message_t const& other) = default;
// noexcept lets a growing std::vector move its elements; if the move could throw, it would copy
// each one, body included.
enclosed_message_t::enclosed_message_t(enclosed_message_t&& other) noexcept = default;
enclosed_message_t& enclosed_message_t::operator=(enclosed_message_t const& other) = default;

// A member added to the struct must be assigned here too, or the target keeps its old value after
// a move.
enclosed_message_t& enclosed_message_t::operator=(enclosed_message_t&& other) noexcept {
    // A vector moved into itself ends up empty: a value moved into itself
    // stays as it is instead.
    if (this != &other) {
        schema = other.schema;
        type = other.type;
        version = other.version;
        fingerprint = other.fingerprint;
        // Takes over the buffer instead of copying it; the four members above are copied, so
        // `other` still holds them.
        body = std::move(other.body);
    }
    return *this;
}

enclosed_message_t::~enclosed_message_t() = default;

bool enclosed_message_t::operator==(enclosed_message_t const& other) const noexcept {
    return vexo::members_equal(*this, other);
}

call_request_t::call_request_t() = default;
call_request_t::call_request_t(call_request_t const& other) = default;
call_request_t::call_request_t(call_request_t&& other) noexcept = default;
call_request_t& call_request_t::operator=(call_request_t const& other) = default;
call_request_t& call_request_t::operator=(call_request_t&& other) noexcept = default;
call_request_t::~call_request_t() = default;

bool call_request_t::operator==(call_request_t const& other) const noexcept {
    return vexo::members_equal(*this, other);
}

call_reply_t::call_reply_t() = default;
call_reply_t::call_reply_t(call_reply_t const& other) = default;
call_reply_t::call_reply_t(call_reply_t&& other) noexcept = default;
call_reply_t& call_reply_t::operator=(call_reply_t const& other) = default;
call_reply_t& call_reply_t::operator=(call_reply_t&& other) noexcept = default;
call_reply_t::~call_reply_t() = default;

bool call_reply_t::operator==(call_reply_t const& other) const noexcept {
    return vexo::members_equal(*this, other);
}

}  // namespace encwire

namespace vexo {

// The argument is built in the caller, so a copy that fails to allocate throws there; an exception
// leaving this noexcept function would end the program.
encwire::enclosed_message_tuple_t tuple_mapping_t<encwire::enclosed_message_t>::to_tuple(
    encwire::enclosed_message_t value) noexcept {
    return members_to_tuple(value);
}

encwire::enclosed_message_t tuple_mapping_t<encwire::enclosed_message_t>::from_tuple(
    encwire::enclosed_message_tuple_t t) noexcept {
    // `t` has a name and so is an lvalue: std::move is what lets its contents be moved on.
    return members_from_tuple<encwire::enclosed_message_t>(std::move(t));
}

encwire::call_request_tuple_t tuple_mapping_t<encwire::call_request_t>::to_tuple(
    encwire::call_request_t value) noexcept {
    return members_to_tuple(value);
}

encwire::call_request_t tuple_mapping_t<encwire::call_request_t>::from_tuple(
    encwire::call_request_tuple_t t) noexcept {
    return members_from_tuple<encwire::call_request_t>(std::move(t));
}

encwire::call_reply_tuple_t tuple_mapping_t<encwire::call_reply_t>::to_tuple(
    encwire::call_reply_t value) noexcept {
    return members_to_tuple(value);
}

encwire::call_reply_t tuple_mapping_t<encwire::call_reply_t>::from_tuple(
    encwire::call_reply_tuple_t t) noexcept {
    return members_from_tuple<encwire::call_reply_t>(std::move(t));
}

}  // namespace vexo
