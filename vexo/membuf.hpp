#pragma once

#include <cstddef>
#include <memory>
#include <streambuf>

#include <vexo/export.hpp>

namespace vexo {

// A stream buffer that keeps every character written to it. Short texts stay
// in an inline array, so composing an error message usually allocates
// nothing; longer ones move to the heap, doubling as they grow. When memory
// runs out the write fails (the stream turns bad) and the text so far stays.
class VEXO_EXPORT membuf_t : public std::streambuf {
  public:
    membuf_t() noexcept;
    membuf_t(membuf_t const&) = delete;
    membuf_t& operator=(membuf_t const&) = delete;
    ~membuf_t() override;

    // Bounds of the text collected so far.
    char const* begin() const noexcept;
    char const* end() const noexcept;

  protected:
    int_type overflow(int_type ch) override;
    std::streamsize xsputn(char const* text, std::streamsize count) override;

  private:
    // Makes room for at least `extra` more characters; false when it cannot.
    VEXO_NO_EXPORT bool grow(std::size_t extra) noexcept;
    // Moves the write position `count` characters on.
    VEXO_NO_EXPORT void advance(std::size_t count) noexcept;

    static constexpr std::size_t inline_capacity = 128;
    std::unique_ptr<char[]> heap_;
    char inline_[inline_capacity];
};

}  // namespace vexo
