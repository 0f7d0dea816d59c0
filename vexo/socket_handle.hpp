#pragma once

#include <vexo/export.hpp>

namespace vexo {

// Owns one socket descriptor: closes it exactly once, moves, never copies.
// Everything in vexo that holds a socket holds one of these.
class VEXO_EXPORT socket_handle_t {
  public:
    socket_handle_t() noexcept = default;
    // Takes ownership of `descriptor`, which the handle closes.
    static socket_handle_t adopt(int descriptor) noexcept;
    socket_handle_t(socket_handle_t&& other) noexcept;
    socket_handle_t& operator=(socket_handle_t&& other) noexcept;
    socket_handle_t(socket_handle_t const&) = delete;
    socket_handle_t& operator=(socket_handle_t const&) = delete;
    ~socket_handle_t();

    // The descriptor, still owned by the handle; -1 when closed.
    int get() const noexcept { return descriptor_; }
    bool is_open() const noexcept { return descriptor_ >= 0; }
    void close() noexcept;

  private:
    explicit socket_handle_t(int descriptor) noexcept : descriptor_(descriptor) {}

    int descriptor_ = -1;
};

}  // namespace vexo
