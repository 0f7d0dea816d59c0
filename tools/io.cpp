#include "io.hpp"

#include <encwire/detail/hex.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <system_error>
#include <unordered_set>

#include "errors.hpp"

namespace encwire_tool {

namespace {

std::string error_text(int error) {
    return std::generic_category().message(error);
}

// Reads `descriptor` to its end, refusing more than max_input bytes.
std::string read_all(int descriptor, std::string const& name) {
    std::string data;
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
        if (data.size() + static_cast<std::size_t>(got) > max_input) {
            throw input_error_t(name + " holds more than " + std::to_string(max_input) +
                                " bytes, the most the tool reads");
        }
        data.append(chunk, static_cast<std::size_t>(got));
    }
}

}  // namespace

std::string read_input(std::string const& file) {
    if (file.empty() || file == "-") {
        return read_all(STDIN_FILENO, "standard input");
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
    return read_all(descriptor, file);
}

nlohmann::ordered_json parse_json(std::string const& text) {
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
        throw input_error_t("the input is empty: expected a JSON object");
    }
    // The members seen so far of each object being read, innermost last.
    std::vector<std::unordered_set<std::string>> members;
    std::string duplicate;
    auto const check = [&](int, nlohmann::ordered_json::parse_event_t event,
                           nlohmann::ordered_json& parsed) {
        using event_t = nlohmann::ordered_json::parse_event_t;
        if (event == event_t::object_start) {
            members.emplace_back();
        } else if (event == event_t::object_end && !members.empty()) {
            members.pop_back();
        } else if (event == event_t::key && !members.empty() &&
                   !members.back().insert(parsed.get<std::string>()).second && duplicate.empty()) {
            duplicate = parsed.get<std::string>();
        }
        return true;
    };
    nlohmann::ordered_json value;
    try {
        value = nlohmann::ordered_json::parse(text, check);
    } catch (nlohmann::ordered_json::parse_error const& error) {
        if (error.byte > text.size()) {
            throw input_error_t("the input is not JSON: it ends inside a value");
        }
        // nlohmann counts bytes from 1, as a person does.
        throw input_error_t("the input is not JSON: a syntax error at byte " +
                            std::to_string(error.byte));
    }
    if (!duplicate.empty()) {
        throw input_error_t("json: the member \"" + printable(duplicate) + "\" appears twice");
    }
    return value;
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
