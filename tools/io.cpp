#include "io.hpp"

#include <encwire/detail/hex.hpp>
#include <vexo/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "errors.hpp"

namespace encwire_tool {

namespace {

std::string error_text(int error) {
    return std::generic_category().message(error);
}

// Reads `descriptor` to its end, refusing more than `limit` bytes.
std::string read_all(int descriptor, std::string const& name, std::size_t limit,
                     std::string const& why) {
    std::string data;
    struct stat status {};
    if (::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
        // A file's size is known: one allocation, not a doubling series.
        data.reserve(std::min(static_cast<std::size_t>(status.st_size), limit) + 1);
    }
    char chunk[65536];
    for (;;) {
        ssize_t const got = ::read(descriptor, chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw input_error_t("cannot read " + name + ": " + error_text(errno));
        }
        if (got == 0) {
            return data;
        }
        std::size_t const size = data.size() + static_cast<std::size_t>(got);
        if (size > limit) {
            throw input_error_t(name + " holds more than " + std::to_string(limit) + " bytes, " +
                                why);
        }
        if (size > data.capacity()) {
            // Doubling, but never past the limit, so that a pipe at the
            // limit holds no more than it (a string's own reserve would
            // double past it).
            std::string grown;
            grown.reserve(std::min(limit, std::max(size, 2 * data.capacity())));
            grown.append(data);
            data.swap(grown);
        }
        data.append(chunk, static_cast<std::size_t>(got));
    }
}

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
void refuse_costly_tokens(std::string const& text) {
    bool in_string = false;
    std::size_t start = 0;
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto const c = static_cast<unsigned char>(text[i]);
        if (in_string) {
            if (c < 0x20) {
                throw input_error_t("the input is not JSON: a syntax error at byte " +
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
                throw input_error_t("json: a number of " + std::to_string(end - start) +
                                    " characters at byte " + std::to_string(start + 1) +
                                    ", longer than any member takes");
            }
        } else {
            run = 0;
            in_string = c == '"';
        }
    }
    if (in_string) {
        throw input_error_t("the input is not JSON: it ends inside a value");
    }
}

}  // namespace

std::string read_input(std::string const& file, std::size_t limit, std::string const& why) {
    if (file.empty() || file == "-") {
        return read_all(STDIN_FILENO, "standard input", limit, why);
    }
    int const descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        throw input_error_t("cannot read " + file + ": " + error_text(errno));
    }
    struct closer_t {
        int descriptor;
        ~closer_t() { ::close(descriptor); }
    } const closer{descriptor};
    struct stat status {};
    if (::fstat(descriptor, &status) == 0 && S_ISDIR(status.st_mode)) {
        throw input_error_t("cannot read " + file + ": it is a directory");
    }
    return read_all(descriptor, file, limit, why);
}

nlohmann::ordered_json parse_json(std::string const& text, json_limits_t const& limits) {
    if (text.size() > limits.max_bytes) {
        throw input_error_t("the input holds " + std::to_string(text.size()) +
                            " bytes, more than the " + std::to_string(limits.max_bytes) +
                            " that a " + limits.type_name + " takes in JSON");
    }
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
        throw input_error_t("the input is empty: expected a JSON object");
    }
    refuse_costly_tokens(text);
    bounded_reader_t reader(limits);
    if (json_t::sax_parse(text, &reader)) {
        return reader.take();
    }
    if (!reader.fault().empty()) {
        throw input_error_t(reader.fault());
    }
    if (reader.error_byte() > text.size()) {
        throw input_error_t("the input is not JSON: it ends inside a value");
    }
    // nlohmann counts bytes from 1, as a person does.
    throw input_error_t("the input is not JSON: a syntax error at byte " +
                        std::to_string(reader.error_byte()));
}

nlohmann::ordered_json read_json(std::string const& file, json_limits_t const& limits) {
    return parse_json(read_input(file, limits.max_bytes,
                                 std::string("the most a ") + limits.type_name + " takes in JSON"),
                      limits);
}

std::string to_hex(bytes_t const& bytes) {
    return encwire::detail::to_hex(bytes);
}

bytes_t from_hex(std::string const& text) {
    bytes_t bytes;
    bytes.reserve(text.size() / 2);
    int high = -1;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char const c = text[i];
        if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
            continue;
        }
        int const digit = encwire::detail::hex_digit(c);
        if (digit < 0) {
            throw input_error_t("bad hex input: character " + std::to_string(i + 1) +
                                " is not a hex digit (hex digits, spaces and line ends only)");
        }
        if (high < 0) {
            high = digit;
        } else {
            bytes.push_back(static_cast<std::uint8_t>(high << 4 | digit));
            high = -1;
        }
    }
    if (high >= 0) {
        throw input_error_t("bad hex input: an odd number of hex digits");
    }
    return bytes;
}

std::string printable(std::string const& text) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string result;
    result.reserve(text.size());
    for (char const c : text) {
        auto const byte = static_cast<unsigned char>(c);
        switch (c) {
            case '\n':
                result += "\\n";
                break;
            case '\t':
                result += "\\t";
                break;
            case '\r':
                result += "\\r";
                break;
            default:
                if (byte < 0x20 || byte > 0x7e) {
                    result += "\\x";
                    result += digits[byte >> 4];
                    result += digits[byte & 0xF];
                } else {
                    result += c;
                }
        }
    }
    return result;
}

void write_output(std::string const& data) {
    std::cout.write(data.data(), static_cast<std::streamsize>(data.size()));
    std::cout.flush();
    if (!std::cout) {
        throw std::system_error(errno, std::generic_category(), "cannot write standard output");
    }
}

}  // namespace encwire_tool
