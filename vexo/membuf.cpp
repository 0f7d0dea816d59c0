/*
 * Collects stream output in a streambuf put area that starts as the inline array and moves to a
 * larger heap block when full. Both write paths, overflow for one character and xsputn for a run,
 * ask grow for room. The text runs from pbase to pptr in whichever block is current, so a growth
 * invalidates pointers taken earlier from begin or end.
 */
#include <vexo/membuf.hpp>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

namespace vexo {

membuf_t::membuf_t() noexcept {
    setp(inline_, inline_ + inline_capacity);
}

membuf_t::~membuf_t() = default;

char const* membuf_t::begin() const noexcept {
    return pbase();
}

char const* membuf_t::end() const noexcept {
    return pptr();
}

bool membuf_t::grow(std::size_t extra) noexcept {
    auto const used = static_cast<std::size_t>(pptr() - pbase());
    auto const capacity = static_cast<std::size_t>(epptr() - pbase());
    // streambuf positions are counted in a signed streamsize.
    auto const limit = static_cast<std::size_t>(std::numeric_limits<std::streamsize>::max());
    if (extra > limit - used) {
        return false;
    }
    // Doubles the block, or takes more when the request needs it: with 100 of 128 characters used,
    // 50 more give 256 and 200 more give 300.
    std::size_t wanted = std::max(used + extra, capacity < limit / 2 ? capacity * 2 : limit);
    std::unique_ptr<char[]> bigger;
    try {
        bigger.reset(new char[wanted]);
    } catch (std::bad_alloc const&) {
        return false;
    }
    std::memcpy(bigger.get(), pbase(), used);
    // Must follow the copy, since the old text may live in the block this frees.
    heap_ = std::move(bigger);
    setp(heap_.get(), heap_.get() + wanted);
    // setp has put the write position back at the start.
    advance(used);
    return true;
}

void membuf_t::advance(std::size_t count) noexcept {
    // pbump takes an int.
    constexpr auto step = static_cast<std::size_t>(std::numeric_limits<int>::max());
    for (; count > step; count -= step) {
        pbump(static_cast<int>(step));
    }
    pbump(static_cast<int>(count));
}

membuf_t::int_type membuf_t::overflow(int_type ch) {
    if (traits_type::eq_int_type(ch, traits_type::eof())) {
        // An eof argument carries no character, so it succeeds without storing anything.
        return traits_type::not_eof(ch);
    }
    if (pptr() == epptr() && !grow(1)) {
        return traits_type::eof();
    }
    *pptr() = traits_type::to_char_type(ch);
    pbump(1);
    return ch;
}

std::streamsize membuf_t::xsputn(char const* text, std::streamsize count) {
    if (count <= 0) {
        return 0;
    }
    auto wanted = static_cast<std::size_t>(count);
    auto room = static_cast<std::size_t>(epptr() - pptr());
    if (wanted > room && grow(wanted)) {
        room = static_cast<std::size_t>(epptr() - pptr());
    }
    // On exhausted memory, keep what fits: the stream sees a short write.
    std::size_t const written = std::min(wanted, room);
    std::memcpy(pptr(), text, written);
    advance(written);
    return static_cast<std::streamsize>(written);
}

}  // namespace vexo
