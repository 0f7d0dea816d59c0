/*
 * Brings in the tool's input from a file or standard input under a byte limit, and turns bytes to
 * and from text. read_input chooses the source and leaves the reading to read_all; read_json puts
 * the JSON parser behind it. Input that cannot be read or is not hex ends in input_error_t, while
 * a failed write to standard output ends in std::system_error, so a caller can tell the user's
 * mistakes from the system's. The functions share no state of their own.
 */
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
    // The size is only a hint: the loop below still reads to the end, so a file that grows
    // meanwhile, or one that reports size 0, is read in full.
    if (::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
        // A file's size is known: one allocation, not a doubling series.
        data.reserve(std::min(static_cast<std::size_t>(status.st_size), limit) + 1);
    }
    char chunk[65536];
    for (;;) {
        ssize_t const got = ::read(descriptor, chunk, sizeof chunk);
        if (got < 0) {
            // A signal came before any byte was read, so reading again loses nothing.
            if (errno == EINTR) {
                continue;
            }
            throw input_error_t("cannot read " + name + ": " + error_text(errno));
        }
        if (got == 0) {
            return data;
        }
        // Checked before the append, so data never exceeds the limit. With a limit of 10 and 8
        // bytes held, a read of 2 is accepted and a read of 3 throws.
        std::size_t const size = data.size() + static_cast<std::size_t>(got);
        if (size > limit) {
            std::string message = name;
            message.append(" holds more than ")
                .append(std::to_string(limit))
                .append(" bytes, ")
                .append(why);
            throw input_error_t(message);
        }
        if (size > data.capacity()) {
            // Doubling, but never past the limit, so that a pipe at the
            // limit holds no more than it (a string's own reserve would
            // double past it).
            std::string grown;
            // size is within the limit here, so the new capacity is enough for the append. With a
            // limit of 100000 and a full capacity of 65536, a read of 30000 reserves 100000, not
            // 131072.
            grown.reserve(std::min(limit, std::max(size, 2 * data.capacity())));
            grown.append(data);
            data.swap(grown);
        }
        data.append(chunk, static_cast<std::size_t>(got));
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
    // Closes the file on return and on a throw alike, read_all's included. Standard input took the
    // branch above and stays open.
    struct closer_t {
        int descriptor;
        ~closer_t() { ::close(descriptor); }
    } const closer{descriptor};
    struct stat status {};
    // open accepts a directory for reading and only the first read would fail; the check gives the
    // case a message of its own.
    if (::fstat(descriptor, &status) == 0 && S_ISDIR(status.st_mode)) {
        throw input_error_t("cannot read " + file + ": it is a directory");
    }
    return read_all(descriptor, file, limit, why);
}

nlohmann::ordered_json read_json(std::string const& file, encwire::json_limits_t const& limits) {
    return encwire::parse_json(
        read_input(file, limits.max_bytes,
                   std::string("the most a ") + limits.type_name + " takes in JSON"),
        limits);
}

std::string to_hex(bytes_t const& bytes) {
    return encwire::detail::to_hex(bytes);
}

bytes_t from_hex(std::string const& text) {
    bytes_t bytes;
    bytes.reserve(text.size() / 2);
    // The first digit of a pair, or -1 while none waits; 0 would not do, being a digit's value.
    // White space leaves it alone, so "4 a" gives the same byte as "4a": 4 << 4 | 10 = 0x4a.
    int high = -1;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char const c = text[i];
        if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
            continue;
        }
        int const digit = encwire::detail::hex_digit(c);
        if (digit < 0) {
            // The position counts skipped white space too: in "4a g" it is 4.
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
        // Unsigned, since a plain char may be negative above 0x7f: 0xe9 must give the indices 14
        // and 9.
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
    // Flushed before the test, because a buffered write may fail only when the buffer goes out.
    std::cout.flush();
    if (!std::cout) {
        throw std::system_error(errno, std::generic_category(), "cannot write standard output");
    }
}

}  // namespace encwire_tool
