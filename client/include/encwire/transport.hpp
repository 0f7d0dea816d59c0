#pragma once

// The byte stream under every client of the service protocol: a TCP
// connection, or a TLS session over one (encwire_tls's tls_connector). A
// connector_t makes streams to an endpoint; client_t exchanges its requests
// over them.
//
// A stream is non-blocking at its core, for an event loop: each step says
// what it waits for (the descriptor to be readable or writable), and the
// caller waits on descriptor() and calls again. The blocking helpers drive
// the same steps with poll(2) by a deadline:
//
//   auto stream = encwire::tcp_connector()->connect(to, vexo::deadline_after(5s));
//   stream->open();                               // the connect (and TLS: its handshake)
//   stream->write_all(frame.data(), frame.size(), deadline);
//   std::size_t got = stream->read(buffer, sizeof buffer, deadline);

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <encwire/client_export.hpp>
#include <vexo/endpoint.hpp>
#include <vexo/network_error.hpp>

namespace encwire {

// What a step of a stream waits for before it can go on.
enum class wait_t : std::uint8_t {
    nothing,   // done: no wait
    readable,  // the descriptor readable
    writable,  // the descriptor writable
};

// One read or write that did not block: `size` bytes moved, or none and
// `wait` says what to wait for before calling again. A read that moved
// none and waits for nothing met the end of the stream.
struct stream_io_t {
    std::size_t size = 0;
    wait_t wait = wait_t::nothing;
};

// A failure of a stream's own protocol over its connection (TLS): a
// handshake refused by either side, a certificate that does not verify, a
// peer that speaks another protocol. Its code is std::errc::protocol_error.
// refused() says whether it is the peer's answer, which another attempt
// would meet again (never tried again), or a cut that the next attempt may
// not meet (a handshake the service closed, as one at its cap does).
class ENCWIRE_CLIENT_EXPORT stream_error_t : public vexo::network_error_t {
  public:
    stream_error_t(std::string const& what, bool refused);
    stream_error_t(stream_error_t const&) = default;
    stream_error_t& operator=(stream_error_t const&) = default;
    ~stream_error_t() override;
    bool refused() const noexcept;

  private:
    bool refused_;
};

// A byte stream to a service. Its steps never block; one that would says
// what it waits for. Failures raise vexo::network_error_t (a refused
// connect, a reset), stream_error_t for the stream's own protocol. Not
// copyable; one thread at a time.
class ENCWIRE_CLIENT_EXPORT stream_t {
  public:
    using deadline_t = std::optional<std::chrono::steady_clock::time_point>;

    stream_t() = default;
    stream_t(stream_t const&) = delete;
    stream_t& operator=(stream_t const&) = delete;
    virtual ~stream_t();

    // The endpoint it connects to.
    virtual vexo::endpoint_t const& peer() const noexcept = 0;
    // The descriptor whose readiness the steps wait for; -1 once closed.
    virtual int descriptor() const noexcept = 0;

    // One step of opening: the TCP connect, then (TLS) the handshake;
    // wait_t::nothing once open, and from then on. The stream holds the
    // deadline of its opening, given to its connector: a step that still
    // waits past it raises vexo::network_error_t (std::errc::timed_out),
    // worded by the phase it was in.
    virtual wait_t open_step() = 0;
    virtual deadline_t open_deadline() const noexcept = 0;

    // On an open stream. After a write_some that waits, the next one starts
    // with the same bytes (TLS holds a record for them).
    virtual stream_io_t read_some(std::uint8_t* data, std::size_t size) = 0;
    virtual stream_io_t write_some(std::uint8_t const* data, std::size_t size) = 0;

    // Whether an open stream may take a request: the peer has neither
    // closed nor reset it nor sent anything unasked. Never waits; false
    // when it cannot tell. Under TLS it reads what waits, to tell a session
    // ticket (which leaves it quiet) from data or a close.
    virtual bool is_quiet() = 0;

    // Closes it (TLS: after a close_notify, when the session can still
    // take one, without waiting for the peer's). Closed, it is open no more.
    virtual void close() noexcept = 0;

    // The steps above driven by poll(2) on descriptor(). open(): until
    // open, by open_deadline(). write_all: every byte, by `deadline`.
    // read: at least one byte and at most `size`, by `deadline`; 0 at the
    // end of the stream. Past a deadline, vexo::network_error_t
    // (std::errc::timed_out).
    void open();
    void write_all(std::uint8_t const* data, std::size_t size, deadline_t deadline);
    std::size_t read(std::uint8_t* data, std::size_t size, deadline_t deadline);
};

// What makes streams of one kind (TCP, TLS with its options). Shared by
// the clients that use it: connect may be called from any thread, and the
// streams it makes are each their own.
class ENCWIRE_CLIENT_EXPORT connector_t {
  public:
    connector_t() = default;
    connector_t(connector_t const&) = delete;
    connector_t& operator=(connector_t const&) = delete;
    virtual ~connector_t();

    // A stream to `to`, its connect started without waiting, to be open by
    // `deadline` (std::nullopt: no bound). vexo::network_error_t when the
    // system refuses it at once.
    virtual std::unique_ptr<stream_t> connect(vexo::endpoint_t const& to,
                                              stream_t::deadline_t deadline) const = 0;
};

// Plain TCP streams, with Nagle's algorithm off: a frame leaves at once.
ENCWIRE_CLIENT_EXPORT std::shared_ptr<connector_t const> tcp_connector();

}  // namespace encwire
