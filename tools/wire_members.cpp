#include "wire_members.hpp"

#include <encbase/detail/members.hpp>
#include <encwire/detail/members.hpp>
#include <encwire/encwire.hpp>

#include <optional>
#include <type_traits>

namespace encwire_tool {

namespace {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// Walks an encoding member by member, the way the codec reads it, until the
// member that holds `offset` is found or the bytes end.
class walker_t {
  public:
    walker_t(vexo::bytes_t const& wire, std::size_t offset) : wire_(wire), offset_(offset) {}

    template <class T>
    void visit(std::string const& name, T const& member) {
        if (!found_.empty() || stopped_) {
            return;
        }
        if constexpr (std::is_same_v<T, encbase::common_session_params_t>) {
            encbase::detail::for_each_member(member, [&](char const* inner, auto const& value) {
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
        } else {
            claim(name, std::is_same_v<T, encwire::profile_t> ? 4 : sizeof(T));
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

template <class Message>
std::string member_at(vexo::bytes_t const& wire, std::size_t offset) {
    walker_t walker(wire, offset);
    Message const value;
    encwire::detail::for_each_member(
        value, [&walker](char const* name, auto const& member) { walker.visit(name, member); });
    return walker.found();
}

}  // namespace

std::string session_params_member_at(vexo::bytes_t const& wire, std::size_t offset) {
    return member_at<encwire::session_params_t>(wire, offset);
}

std::string sample_headers_member_at(vexo::bytes_t const& wire, std::size_t offset) {
    return member_at<encwire::sample_headers_t>(wire, offset);
}

std::string with_member(std::string const& message, vexo::bytes_t const& wire,
                        std::string (*member_at_offset)(vexo::bytes_t const&, std::size_t)) {
    std::string const marker = "offset ";
    std::size_t const at = message.find(marker);
    if (at == std::string::npos) {
        return message;
    }
    std::size_t end = at + marker.size();
    while (end < message.size() && message[end] >= '0' && message[end] <= '9') {
        ++end;
    }
    if (end == at + marker.size()) {
        return message;
    }
    std::string const member = member_at_offset(
        wire, std::stoul(message.substr(at + marker.size(), end - at - marker.size())));
    if (member.empty()) {
        return message;
    }
    return message.substr(0, end) + " (" + member + ")" + message.substr(end);
}

}  // namespace encwire_tool
