#pragma once

// Which member an offset in an encoding falls in, from the message's member
// list: decode errors name the member as well as the offset ("at offset 20
// (flag)"). Header templates over the member lists, for the protocol's
// reader, the tool and the Python module alike.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <encwire/detail/members.hpp>
#include <vexo/bytes.hpp>

namespace encwire::detail {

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
    walker_t(vexo::byte_view_t wire, std::size_t offset) : wire_(wire), offset_(offset) {}

    template <class T>
    void visit(std::string const& name, T const& member) {
        if (!found_.empty() || stopped_) {
            return;
        }
        if constexpr (has_members_v<T>) {
            visit_members(member, [&](char const* inner, auto const& value) {
                visit(name + "." + inner, value);
            });
        } else if constexpr (is_optional<T>::value) {
            if (!claim(name, 1)) {
                return;
            }
            std::uint8_t const presence = wire_.data[at_ - 1];
            if (presence == 1) {
                visit(name, typename T::value_type{});
            } else if (presence != 0) {
                stopped_ = true;  // the codec stops here too
            }
        } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
            if (!claim(name, 4)) {
                return;
            }
            std::uint8_t const* const length_at = wire_.data + at_ - 4;
            std::size_t const length = std::size_t{length_at[0]} | std::size_t{length_at[1]} << 8 |
                                       std::size_t{length_at[2]} << 16 |
                                       std::size_t{length_at[3]} << 24;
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
        if (wire_.size - at_ < size) {
            stopped_ = true;
            return false;
        }
        at_ += size;
        return true;
    }

    vexo::byte_view_t wire_;
    std::size_t offset_;
    std::size_t at_ = 0;
    bool stopped_ = false;
    std::string found_;
};

}  // namespace wire_members_detail

// "common.width", "flag", "header_2", ... for an offset in an encoding of
// any type with a member list, as far as `wire` goes; "" past its members.
template <class Message>
std::string member_at_offset(vexo::byte_view_t wire, std::size_t offset) {
    wire_members_detail::walker_t walker(wire, offset);
    Message const value;
    visit_members(value,
                  [&walker](char const* name, auto const& member) { walker.visit(name, member); });
    return walker.found();
}

// `message`, a codec's message about the encoding `wire` of a Message, with
// the member named after its "offset N": "... at offset 20 (flag) is 2, not
// 0 or 1". Unchanged when it names no offset, or one past the members.
template <class Message>
std::string with_member(std::string const& message, vexo::byte_view_t wire) {
    std::string const marker = "offset ";
    std::size_t const at = message.find(marker);
    if (at == std::string::npos) {
        return message;
    }
    std::size_t const digits = at + marker.size();
    std::size_t end = digits;
    std::size_t offset = 0;
    while (end < message.size() && message[end] >= '0' && message[end] <= '9') {
        // An offset beyond any encoding (a message's own text) names no member.
        if (offset > wire.size) {
            return message;
        }
        offset = offset * 10 + static_cast<std::size_t>(message[end] - '0');
        ++end;
    }
    if (end == digits) {
        return message;
    }
    std::string const member = member_at_offset<Message>(wire, offset);
    if (member.empty()) {
        return message;
    }
    return message.substr(0, end) + " (" + member + ")" + message.substr(end);
}

}  // namespace encwire::detail
