#include <encwire/protocol.hpp>

#include <stdexcept>
#include <string>

#include <vexo/codec.hpp>
#include <vexo/frame.hpp>
#include <vexo/parse_error.hpp>

namespace encwire {

namespace {

// Appends a reply frame of the status byte and what `write_body` appends,
// or, when that is over reply_limit or anything throws, leaves `out` as it
// was: a service never sends a reply its clients must refuse, nor half of
// one. The size is taken once written: sizing a mapped value first would
// copy it.
template <typename write_t>
void append_reply_frame(std::vector<std::uint8_t>& out, reply_status_t status, write_t write_body) {
    std::size_t const start = vexo::begin_frame(out);
    try {
        out.push_back(static_cast<std::uint8_t>(status));
        write_body();
        std::size_t const payload = out.size() - start - vexo::frame_header_size;
        if (payload > reply_limit) {
            throw std::length_error("encwire: a reply of " + std::to_string(payload) +
                                    " bytes exceeds the limit of " + std::to_string(reply_limit) +
                                    " bytes");
        }
        vexo::finish_frame(out, start);
    } catch (...) {
        out.resize(start);
        throw;
    }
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
    append_reply_frame(out, reply_status_t::ok, [&] { vexo::encode_into(out, headers); });
}

void append_rejection(std::vector<std::uint8_t>& out, std::string const& text) {
    append_reply_frame(out, reply_status_t::rejected,
                       [&] { out.insert(out.end(), text.begin(), text.end()); });
}

}  // namespace encwire
