#include "wire_members.hpp"

#include <encbase/detail/members.hpp>
#include <encwire/detail/members.hpp>
#include <encwire/encwire.hpp>
#include <encwire/protocol.hpp>

#include <optional>
#include <type_traits>

#include <vexo/codec.hpp>
#include <vexo/message.hpp>
#include <vexo/parse_error.hpp>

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

reply_body_t read_reply_body(vexo::byte_view_t body) {
    if (body.size == 0) {
        throw vexo::parse_error_t("encwire: an empty reply, without its status byte");
    }
    reply_body_t reply;
    std::uint8_t const status = body.data[0];
    if (status > static_cast<std::uint8_t>(encwire::reply_status_t::malformed)) {
        throw vexo::parse_error_t("encwire: a reply with status " + std::to_string(status) +
                                  ", not 0 to 3");
    }
    reply.status = static_cast<encwire::reply_status_t>(status);
    if (reply.status != encwire::reply_status_t::ok) {
        reply.text.assign(body.begin() + 1, body.end());
        return reply;
    }
    vexo::bytes_t const headers(body.begin() + 1, body.end());
    try {
        reply.headers = vexo::decode<encwire::sample_headers_t>(headers);
    } catch (vexo::parse_error_t const& error) {
        throw vexo::parse_error_t("encwire: a reply's headers: " +
                                  with_member(error.what(), headers, sample_headers_member_at));
    }
    return reply;
}

bool has_message_header(vexo::byte_view_t payload) {
    return payload.size >= vexo::message_header_size &&
           (payload.data[0] | payload.data[1] << 8) == encwire::protocol_schema;
}

reply_body_t read_reply_message(vexo::byte_view_t payload) {
    reply_body_t body;
    try {
        encwire::reply_t const reply = encwire::parse_reply(payload.data, payload.size);
        body.status =
            reply.accepted ? encwire::reply_status_t::ok : encwire::reply_status_t::rejected;
        body.headers = reply.headers;
        body.text = reply.rejection;
    } catch (encwire::reply_error_t const& error) {
        // Raised too for a reply without a header and for accepted headers
        // this build cannot read: no status the service sent.
        if (!has_message_header(payload) || payload.size == vexo::message_header_size ||
            payload.data[vexo::message_header_size] != static_cast<std::uint8_t>(error.status())) {
            throw vexo::parse_error_t(error.what());
        }
        body.status = error.status();
        body.text = error.what();
    }
    return body;
}

char const* status_name(encwire::reply_status_t status) {
    switch (status) {
        case encwire::reply_status_t::ok:
            return "ok";
        case encwire::reply_status_t::rejected:
            return "rejected";
        case encwire::reply_status_t::version_not_supported:
            return "version_not_supported";
        case encwire::reply_status_t::malformed:
            return "malformed";
    }
    return "unknown";
}

}  // namespace encwire_tool
