#pragma once

// JSON text of the protocol's messages read strictly and within bounds
// sized to the message, checked as it is read, before any tree is built past
// them: reading any text costs in proportion to the message, not to the
// text. For text a peer or a user chose; the values themselves are read by
// <encwire/json.hpp>. Header-only, as that is: the includer brings
// nlohmann.

#include <cstddef>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <encwire/detail/messages.hpp>
#include <encwire/protocol.hpp>
#include <nlohmann/json.hpp>
#include <vexo/json.hpp>
#include <vexo/parse_error.hpp>

namespace encwire {

// What the JSON text of one message type may hold.
struct json_limits_t {
    char const* type_name;  // the top of the text in messages: "session_params_t"
    std::size_t max_bytes;  // the text's size
};

// The deepest message nests 2 levels (a session and its common part); 2
// more let a value of the wrong shape still get its member's own message.
inline constexpr std::size_t json_max_depth = 4;
// Values of any kind, members' and array elements' together, far more than
// any message has. Bounds the tree however the text is shaped.
inline constexpr std::size_t json_max_values = 1024;
// No message has a member with a longer name; one longer is unknown, and
// reading stops at it.
inline constexpr std::size_t json_max_name = 64;
// No member takes a longer number; one longer is refused before it is
// converted, which would cost in proportion to its length several times.
inline constexpr std::size_t json_max_number = 64;

// A message type's, from its row of the table (<encwire/detail/messages.hpp>).
template <class T>
inline constexpr json_limits_t json_limits_of = {vexo::member_list_t<T>::name,
                                                 detail::message_row_t<T>::json_max_bytes};

inline constexpr json_limits_t session_params_json_limits = json_limits_of<session_params_t>;
inline constexpr json_limits_t sample_headers_json_limits = json_limits_of<sample_headers_t>;

namespace json_detail {

using json_t = nlohmann::ordered_json;

// Builds the tree as nlohmann's own reader does, and stops at the first
// thing past the limits, before building it.
class bounded_reader_t final : public nlohmann::json_sax<json_t> {
  public:
    explicit bounded_reader_t(json_limits_t const& limits) : limits_(limits) {}

    bool null() override { return add(json_t(nullptr)); }
    bool boolean(bool value) override { return add(json_t(value)); }
    bool number_integer(number_integer_t value) override { return add(json_t(value)); }
    bool number_unsigned(number_unsigned_t value) override { return add(json_t(value)); }
    bool number_float(number_float_t value, string_t const&) override { return add(json_t(value)); }
    // The parser's own buffer is taken, not copied: a hex string is long.
    bool string(string_t& value) override { return add(json_t(std::move(value))); }
    bool binary(binary_t& value) override { return add(json_t(value)); }  // never in text
    bool start_object(std::size_t) override { return open(json_t::object()); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(json_t::array()); }
    bool end_array() override { return close(); }

    bool key(string_t& name) override {
        level_t& object = levels_.back();
        if (name.size() > json_max_name) {
            return stop(levels_.size() - 1, "unknown member " + vexo::json::quoted(name));
        }
        if (!object.names.insert(name).second) {
            return stop(levels_.size() - 1,
                        "the member " + vexo::json::quoted(name) + " appears twice");
        }
        object.member = name;
        return true;
    }

    bool parse_error(std::size_t position, std::string const& token,
                     json_t::exception const& error) override {
        if (error.id == 406) {  // a number beyond a double's range, 1e400
            return stop(levels_.size(), "the number " + token + " is out of range");
        }
        error_byte_ = position;
        return false;
    }

    json_t take() { return std::move(root_); }
    // "json: common.width: ...", or "" when the text is no JSON.
    std::string const& fault() const { return fault_; }
    // Where the text stopped being JSON, counted from 1.
    std::size_t error_byte() const { return error_byte_; }

  private:
    struct level_t {
        json_t* container;
        std::string member;                     // the member being read, in an object
        std::unordered_set<std::string> names;  // its members so far
    };

    // Records `what` of the value inside the first `depth` open levels,
    // named by its members' path, or by the type at the top; stops reading.
    bool stop(std::size_t depth, std::string const& what) {
        std::string path;
        for (std::size_t i = 0; i < depth; ++i) {
            if (!levels_[i].member.empty()) {
                path += (path.empty() ? "" : ".") + levels_[i].member;
            }
        }
        fault_ = "json: " + (path.empty() ? std::string(limits_.type_name) : path) + ": " + what;
        return false;
    }

    bool add(json_t&& value, json_t** placed = nullptr) {
        if (++values_ > json_max_values) {
            return stop(levels_.size(), "more than " + std::to_string(json_max_values) +
                                            " values, more than any message holds");
        }
        json_t* slot = &root_;
        if (levels_.empty()) {
            root_ = std::move(value);
        } else if (json_t& container = *levels_.back().container; container.is_array()) {
            container.push_back(std::move(value));
            slot = &container.back();
        } else {
            slot = &(container[levels_.back().member] = std::move(value));
        }
        if (placed != nullptr) {
            *placed = slot;
        }
        return true;
    }

    bool open(json_t&& container) {
        if (levels_.size() == json_max_depth) {
            return stop(levels_.size(), "nested deeper than " + std::to_string(json_max_depth) +
                                            " levels, deeper than any message");
        }
        json_t* placed = nullptr;
        if (!add(std::move(container), &placed)) {
            return false;
        }
        levels_.push_back({placed, {}, {}});
        return true;
    }

    bool close() {
        levels_.pop_back();
        return true;
    }

    json_limits_t limits_;
    json_t root_;
    // The open objects and arrays, outermost first. Each points into its
    // parent, which grows only once the child is closed.
    std::vector<level_t> levels_;
    std::size_t values_ = 0;
    std::string fault_;
    std::size_t error_byte_ = 0;
};

// What the parser pays for in proportion to a token's length several times
// over (its characters held twice, then quoted in its error's message),
// found in one pass before it runs: a number longer than any member takes,
// a string the text ends inside or that holds a control character.
// Numbers stand outside strings; the parser finds every other fault.
inline void refuse_costly_tokens(std::string const& text) {
    bool in_string = false;
    std::size_t start = 0;
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto const c = static_cast<unsigned char>(text[i]);
        if (in_string) {
            if (c < 0x20) {
                throw vexo::parse_error_t("the input is not JSON: a syntax error at byte " +
                                          std::to_string(i + 1));
            }
            if (c == '\\') {
                ++i;  // the escaped character, a quote among them
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        bool const starts = (c >= '0' && c <= '9') || c == '-';
        bool const goes_on = starts || c == '+' || c == '.' || c == 'e' || c == 'E';
        if (run == 0 ? starts : goes_on) {
            start = run == 0 ? i : start;
            if (++run > json_max_number) {
                std::size_t end = text.find_first_not_of("0123456789+-.eE", i);
                end = end == std::string::npos ? text.size() : end;
                throw vexo::parse_error_t("json: a number of " + std::to_string(end - start) +
                                          " characters at byte " + std::to_string(start + 1) +
                                          ", longer than any member takes");
            }
        } else {
            run = 0;
            in_string = c == '"';
        }
    }
    if (in_string) {
        throw vexo::parse_error_t("the input is not JSON: it ends inside a value");
    }
}

}  // namespace json_detail

// JSON text, strictly and within `limits`: vexo::parse_error_t for empty
// input, text that is no JSON, more than max_bytes, nesting deeper than
// json_max_depth, more than json_max_values values, an object with a member
// twice, a member name above json_max_name bytes, a number above
// json_max_number characters or beyond a double's range; messages name the
// member ("json: common.width: ...") or the byte.
inline nlohmann::ordered_json parse_json(std::string const& text, json_limits_t const& limits) {
    if (text.size() > limits.max_bytes) {
        throw vexo::parse_error_t("the input holds " + std::to_string(text.size()) +
                                  " bytes, more than the " + std::to_string(limits.max_bytes) +
                                  " that a " + limits.type_name + " takes in JSON");
    }
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
        throw vexo::parse_error_t("the input is empty: expected a JSON object");
    }
    json_detail::refuse_costly_tokens(text);
    json_detail::bounded_reader_t reader(limits);
    if (nlohmann::ordered_json::sax_parse(text, &reader)) {
        return reader.take();
    }
    if (!reader.fault().empty()) {
        throw vexo::parse_error_t(reader.fault());
    }
    if (reader.error_byte() > text.size()) {
        throw vexo::parse_error_t("the input is not JSON: it ends inside a value");
    }
    // nlohmann counts bytes from 1, as a person does.
    throw vexo::parse_error_t("the input is not JSON: a syntax error at byte " +
                              std::to_string(reader.error_byte()));
}

}  // namespace encwire
