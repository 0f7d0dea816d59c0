#pragma once

// The messages' bodies as the tool reads them: which member an offset in an
// encoding falls in, from the message's member list (for decode errors that
// name the member as well as the offset), and a reply's body read as it is.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <encwire/detail/members.hpp>
#include <encwire/encwire.hpp>
#include <encwire/protocol.hpp>
#include <vexo/bytes.hpp>

namespace encwire_tool {

namespace wire_members_detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// Walks an encoding member by member, the way the codec reads it, until the
// member that holds `offset` is found or the bytes end. Keyed on the
// members' kinds, as the codec is: a part with a member list is walked into,
// an enumeration takes 32 bits whatever its underlying type.
class walker_t {
  public:
    walker_t(vexo::bytes_t const& wire, std::size_t offset) : wire_(wire), offset_(offset) {}

    template <class T>
    void visit(std::string const& name, T const& member) {
        if (!found_.empty() || stopped_) {
            return;
        }
        if constexpr (encwire::detail::has_members_v<T>) {
            encwire::detail::visit_members(member, [&](char const* inner, auto const& value) {
                visit(name + "." + inner, value);
            });
        } else if constexpr (is_optional<T>::value) {
            if (!claim(name, 1)) {
                return;
            }
            std::uint8_t const presence = wire_[at_ - 1];
            if (presence == 1) {
                visit(name, typename T::value_type{});
            } else if (presence != 0) {
                stopped_ = true;  // the codec stops here too
            }
        } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
            if (!claim(name, 4)) {
                return;
            }
            std::size_t const length =
                std::size_t{wire_[at_ - 4]} | std::size_t{wire_[at_ - 3]} << 8 |
                std::size_t{wire_[at_ - 2]} << 16 | std::size_t{wire_[at_ - 1]} << 24;
            claim(name, length);
        } else if constexpr (std::is_enum_v<T>) {
            claim(name, 4);
        } else {
            static_assert(std::is_integral_v<T>,
                          "the walker reads bool, integers, enumerations, byte vectors, "
                          "optionals and parts with a member list: teach it this member's type");
            claim(name, sizeof(T));
        }
    }

    std::string const& found() const { return found_; }

  private:
    // Takes `size` bytes for `name`; false when the walk ends in them.
    bool claim(std::string const& name, std::size_t size) {
        if (offset_ >= at_ && offset_ - at_ < size) {
            found_ = name;
            return false;
        }
        if (wire_.size() - at_ < size) {
            stopped_ = true;
            return false;
        }
        at_ += size;
        return true;
    }

    vexo::bytes_t const& wire_;
    std::size_t const offset_;
    std::size_t at_ = 0;
    bool stopped_ = false;
    std::string found_;
};

}  // namespace wire_members_detail

// "common.width", "flag", ... for an offset in an encoding of any type with
// a member list, as far as `wire` goes; "" past its members.
template <class Message>
std::string member_at_offset(vexo::bytes_t const& wire, std::size_t offset) {
    wire_members_detail::walker_t walker(wire, offset);
    Message const value;
    encwire::detail::visit_members(
        value, [&walker](char const* name, auto const& member) { walker.visit(name, member); });
    return walker.found();
}

// "common.width", "flag", "opt_u32_1", "header_2", ... for an offset in an
// encoding of session_params_t or sample_headers_t as far as `wire` goes; ""
// past its members.
std::string session_params_member_at(vexo::bytes_t const& wire, std::size_t offset);
std::string sample_headers_member_at(vexo::bytes_t const& wire, std::size_t offset);

// `message` with the member named after its "offset N": "... at offset 20
// (flag) is 2, not 0 or 1". Unchanged when it names no offset.
std::string with_member(std::string const& message, vexo::bytes_t const& wire,
                        std::string (*member_at)(vexo::bytes_t const&, std::size_t));

// A reply's body, its status byte first, with no header to say its version,
// read whatever the status: what decode shows for a bare reply, and send
// --raw for a reply without a header (a service of protocol version 1). vexo::parse_error_t for an
// empty body, a status above 3, or headers that do not decode (naming the member).
encwire::reply_t read_reply_body(vexo::byte_view_t body);

// Whether a frame's payload starts with this protocol's message header, as
// the service tells: a peer of protocol version 1 sends none.
bool has_message_header(vexo::byte_view_t payload);

// The reply in a reply message, its header included, read across versions
// by the rule (encwire::parse_reply), whatever its status: the service's
// version not supported or malformed is a reply like the others here.
// vexo::parse_error_t when the bytes are no reply, or hold accepted headers
// of a layout this build does not read.
encwire::reply_t read_reply_message(vexo::byte_view_t payload);

// "ok", "rejected", "version_not_supported", "malformed": as the JSON
// output names them, after reply_status_t.
char const* status_name(encwire::reply_status_t status);

}  // namespace encwire_tool
