#include "io.hpp"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "errors.hpp"

namespace encwire_tool {

std::string read_input(std::string const& file) {
    if (file.empty() || file == "-") {
        std::ostringstream all;
        all << std::cin.rdbuf();
        if (std::cin.bad()) {
            throw input_error("cannot read standard input");
        }
        return all.str();
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw input_error("cannot read " + file + ": " + std::generic_category().message(errno));
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string to_hex(bytes_t const& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::uint8_t const byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 0xF];
    }
    return text;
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
        int digit = -1;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            throw input_error("bad hex input: the character at position " + std::to_string(i) +
                              " is not a hex digit");
        }
        if (high < 0) {
            high = digit;
        } else {
            bytes.push_back(static_cast<std::uint8_t>(high << 4 | digit));
            high = -1;
        }
    }
    if (high >= 0) {
        throw input_error("bad hex input: an odd number of hex digits");
    }
    return bytes;
}

void write_output(std::string const& data) {
    std::cout.write(data.data(), static_cast<std::streamsize>(data.size()));
    std::cout.flush();
    if (!std::cout) {
        throw std::system_error(errno, std::generic_category(), "cannot write standard output");
    }
}

}  // namespace encwire_tool
