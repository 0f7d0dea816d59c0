#include <vexo/socket_handle.hpp>

#include <unistd.h>

#include <utility>

namespace vexo {

socket_handle_t socket_handle_t::adopt(int descriptor) noexcept {
    return socket_handle_t(descriptor);
}

socket_handle_t::socket_handle_t(socket_handle_t&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)) {}

socket_handle_t& socket_handle_t::operator=(socket_handle_t&& other) noexcept {
    if (this != &other) {
        close();
        descriptor_ = std::exchange(other.descriptor_, -1);
    }
    return *this;
}

socket_handle_t::~socket_handle_t() {
    close();
}

void socket_handle_t::close() noexcept {
    if (descriptor_ >= 0) {
        // Linux releases the descriptor even when close reports EINTR: never
        // close it twice.
        ::close(std::exchange(descriptor_, -1));
    }
}

}  // namespace vexo
