#include <encwire/protocol.hpp>

#include <vexo/codec.hpp>
#include <vexo/frame.hpp>
#include <vexo/parse_error.hpp>

namespace encwire {

namespace {

std::size_t begin_reply(std::vector<std::uint8_t>& out, reply_status_t status) {
    std::size_t const start = out.size();
    out.resize(start + vexo::frame_header_size);
    out.push_back(static_cast<std::uint8_t>(status));
    return start;
}

}  // namespace

reply_t parse_reply(std::uint8_t const* payload, std::size_t size) {
    if (size == 0) {
        throw vexo::parse_error_t("encwire: an empty reply, without its status byte");
    }
    reply_t reply;
    switch (payload[0]) {
        case static_cast<std::uint8_t>(reply_status_t::ok):
            reply.accepted = true;
            try {
                reply.headers = vexo::decode<sample_headers_t>(payload + 1, size - 1);
            } catch (vexo::parse_error_t const& error) {
                throw vexo::parse_error_t(std::string("encwire: a reply's headers: ") +
                                          error.what());
            }
            break;
        case static_cast<std::uint8_t>(reply_status_t::rejected):
            reply.rejection.assign(payload + 1, payload + size);
            break;
        default:
            throw vexo::parse_error_t("encwire: a reply with status " + std::to_string(payload[0]) +
                                      ", not 0 (ok) or 1 (rejected)");
    }
    return reply;
}

void append_reply(std::vector<std::uint8_t>& out, sample_headers_t const& headers) {
    std::size_t const start = begin_reply(out, reply_status_t::ok);
    vexo::encode_into(out, headers);
    vexo::finish_frame(out, start);
}

void append_rejection(std::vector<std::uint8_t>& out, std::string const& text) {
    std::size_t const start = begin_reply(out, reply_status_t::rejected);
    out.insert(out.end(), text.begin(), text.end());
    vexo::finish_frame(out, start);
}

}  // namespace encwire
