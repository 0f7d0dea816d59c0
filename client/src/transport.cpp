/*
 * Builds blocking calls with deadlines out of steps that report what they wait for. open,
 * write_all and read each repeat a step and, when it cannot go on, wait on the descriptor for the
 * readiness it named. The TCP stream starts as a pending connect and becomes a connection in
 * open_step, so open must succeed before data is moved. Timeouts are raised as network_error_t,
 * which the retry loop can act on.
 */
#include <encwire/transport.hpp>

#include <stdexcept>
#include <system_error>
#include <utility>

#include <vexo/socket_layer.hpp>

namespace encwire {

namespace {

using clock_type = std::chrono::steady_clock;

[[noreturn]] void throw_timed_out(std::string const& what) {
    throw vexo::network_error_t(std::make_error_code(std::errc::timed_out), what);
}

// wait_t::nothing would come out as writable, so callers rule it out before they ask.
vexo::readiness_t readiness_of(wait_t wait) {
    return wait == wait_t::readable ? vexo::readiness_t::readable : vexo::readiness_t::writable;
}

// A TCP connection: a vexo connect on its way, then the connection it gave.
class tcp_stream_t final : public stream_t {
  public:
    tcp_stream_t(vexo::pending_connection_t pending, deadline_t deadline)
        : pending_(std::move(pending)), peer_(pending_.peer()), deadline_(deadline) {}

    vexo::endpoint_t const& peer() const noexcept override { return peer_; }

    // The source changes once the connect is done, so the loops in stream_t ask again before each
    // wait.
    int descriptor() const noexcept override {
        return connection_.is_open() ? connection_.descriptor() : pending_.descriptor();
    }

    wait_t open_step() override {
        if (connection_.is_open()) {
            return wait_t::nothing;
        }
        if (pending_.descriptor() < 0) {  // closed, or failed before
            throw vexo::network_error_t(std::make_error_code(std::errc::not_connected),
                                        "encwire: cannot connect to " + vexo::to_string(peer_));
        }
        // Tried before the deadline is looked at, so a connect that has completed counts even when
        // it is noticed late.
        if (auto made = pending_.finish()) {
            connection_ = std::move(*made);
            return wait_t::nothing;
        }
        if (deadline_ && clock_type::now() >= *deadline_) {
            // Gives up the pending connect, so a further open_step reports not_connected and does
            // not resume it.
            pending_ = vexo::pending_connection_t();
            throw_timed_out("encwire: cannot connect to " + vexo::to_string(peer_));
        }
        return wait_t::writable;
    }

    deadline_t open_deadline() const noexcept override { return deadline_; }

    stream_io_t read_some(std::uint8_t* data, std::size_t size) override {
        // An empty result means no data yet, while a count of 0 is passed on with wait_t::nothing,
        // which read's callers take as the end of the stream.
        if (auto const got = connection_.read_some(data, size)) {
            return {*got, wait_t::nothing};
        }
        return {0, wait_t::readable};
    }

    stream_io_t write_some(std::uint8_t const* data, std::size_t size) override {
        if (auto const sent = connection_.write_some(data, size)) {
            return {*sent, wait_t::nothing};
        }
        return {0, wait_t::writable};
    }

    bool is_quiet() override { return connection_.is_quiet(); }

    void close() noexcept override {
        connection_.close();
        pending_ = vexo::pending_connection_t();
    }

  private:
    // Must stay declared before peer_, whose initializer reads it. peer_ is a copy of its own
    // because pending_ is replaced on a timeout or close, and messages still need the endpoint.
    vexo::pending_connection_t pending_;
    vexo::connection_t connection_;
    vexo::endpoint_t peer_;
    deadline_t deadline_;
};

class tcp_connector_t final : public connector_t {
  public:
    std::unique_ptr<stream_t> connect(vexo::endpoint_t const& to,
                                      stream_t::deadline_t deadline) const override {
        // Only starts the connect; the stream keeps the deadline and open_step applies it.
        vexo::socket_layer_t sockets;
        return std::make_unique<tcp_stream_t>(sockets.start_connect(to), deadline);
    }
};

}  // namespace

stream_error_t::stream_error_t(std::string const& what, bool refused)
    : vexo::network_error_t(std::make_error_code(std::errc::protocol_error), what),
      refused_(refused) {}

stream_error_t::~stream_error_t() = default;

bool stream_error_t::refused() const noexcept {
    return refused_;
}

stream_t::~stream_t() = default;

// The result of the wait is not used, so an open_step must itself raise once open_deadline() has
// passed, or this loop would not end.
void stream_t::open() {
    for (;;) {
        wait_t const wait = open_step();
        if (wait == wait_t::nothing) {
            return;
        }
        // Past the deadline the next step says so, in its own words.
        vexo::wait_ready(descriptor(), readiness_of(wait), open_deadline());
    }
}

// The deadline covers the whole buffer. If 6 of 10 bytes go out, the next step gets the 4 left; a
// size of 0 returns at once.
void stream_t::write_all(std::uint8_t const* data, std::size_t size, deadline_t deadline) {
    while (size > 0) {
        stream_io_t const io = write_some(data, size);
        if (io.size > 0) {
            data += io.size;
            size -= io.size;
        } else if (io.wait == wait_t::nothing) {
            // Without progress or anything to wait for, the loop would spin forever.
            throw std::logic_error("encwire: a stream's write moved nothing and waits for nothing");
        } else if (!vexo::wait_ready(descriptor(), readiness_of(io.wait), deadline)) {
            throw_timed_out("encwire: send to " + vexo::to_string(peer()));
        }
    }
}

// Returns as soon as some bytes arrive, often fewer than `size`, so a caller that needs an exact
// count must loop as read_exact does.
std::size_t stream_t::read(std::uint8_t* data, std::size_t size, deadline_t deadline) {
    for (;;) {
        stream_io_t const io = read_some(data, size);
        if (io.size > 0 || io.wait == wait_t::nothing) {
            return io.size;
        }
        if (!vexo::wait_ready(descriptor(), readiness_of(io.wait), deadline)) {
            throw_timed_out("encwire: receive from " + vexo::to_string(peer()));
        }
    }
}

connector_t::~connector_t() = default;

std::shared_ptr<connector_t const> tcp_connector() {
    return std::make_shared<tcp_connector_t const>();
}

}  // namespace encwire
