#pragma once

#include <ostream>
#include <string>

#include <vexo/membuf.hpp>

namespace vexo {

// Makes an exception of type E from its message.
template <class E>
struct default_exception_factory_t {
    E operator()(std::string const& message) const { return E(message); }
};

// An output stream for composing an exception's message:
//   exception_builder_t<parse_error_t> error;
//   error << "bad value " << value;
//   error.raise();
// The stream starts in its initial format with the global locale of the
// moment it is made. Its exception mask is clear, so a failed write (memory
// exhausted) only turns the stream bad; raise() still throws, with the text
// collected so far.
// Where throwing is frequent, compose in a function of its own that returns
// text(), and throw F{}(text) from its caller: unwinding through the frame
// that owns the builder costs more than making it.
template <class E, class F = default_exception_factory_t<E>>
class exception_builder_t : public std::ostream {
  public:
    // The buffer is a member, built after the stream base: start the base
    // with no buffer, then attach ours.
    exception_builder_t() : std::ostream(nullptr) { rdbuf(&buffer_); }

    // The text collected so far.
    std::string text() const { return {buffer_.begin(), buffer_.end()}; }

    // Throws the exception made by F from the text collected so far.
    [[noreturn]] void raise() const { throw F{}(text()); }

  private:
    membuf_t buffer_;
};

}  // namespace vexo
