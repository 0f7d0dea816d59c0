#include "acceptor.hpp"

#include <encwire/encwire.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include <asio/post.hpp>
#include <vexo/local_interfaces.hpp>
#include <vexo/network_error.hpp>
#include <vexo/resolve.hpp>
#include <vexo/socket_layer.hpp>

#include "session.hpp"

namespace encwire::server_detail {

namespace {

using tcp = asio::ip::tcp;

// How long accepting rests when the process is out of descriptors.
constexpr std::chrono::milliseconds accept_rest{100};

}  // namespace

acceptor_t::acceptor_t(asio::io_context& control, service_context_t& service, tls_t const& tls,
                       listen_settings_t settings,
                       std::vector<std::unique_ptr<io_worker_t>>& workers, handler_pool_t* pool)
    : control_(control),
      service_(service),
      tls_(tls),
      settings_(std::move(settings)),
      workers_(workers),
      pool_(pool),
      arrive_([&service, pool](arrived_t& arrived, io_worker_t& worker) {
          std::make_shared<session_t>(std::move(arrived), worker, service, pool)->start();
      }) {
    bind_all();
}

void acceptor_t::bind_all() {
    auto const& options = settings_;
    if (!options.adopted_listeners.empty()) {
        return adopt();
    }
    if (options.port > 65535) {
        throw vexo::network_error_t(std::make_error_code(std::errc::invalid_argument),
                                    "no port " + std::to_string(options.port));
    }
    // The listed ones first: one that cannot be bound fails the server,
    // whatever the defaults do.
    bind_listed();
    std::size_t const listed = listeners_.size();
    bind_defaults();
    if (listeners_.size() == listed && listed == 0) {
        throw vexo::network_error_t(
            std::error_code(last_error_.value(), std::generic_category()),
            "no endpoint could be bound on port " + std::to_string(options.port));
    }
}

void acceptor_t::bind_listed() {
    for (auto const& text : settings_.listen) {
        std::vector<vexo::endpoint_t> const found = vexo::resolve(vexo::parse_host_port(text));
        if (found.empty()) {
            throw vexo::network_error_t(std::make_error_code(std::errc::address_not_available),
                                        "no address for " + text);
        }
        bind_group(found, true);
    }
}

void acceptor_t::bind_defaults() {
    vexo::socket_layer_t sockets;
    // The default endpoints at another port: the local interfaces there.
    bind_group(vexo::local_interfaces(sockets, settings_.port), false);
}

// A group asked for at port 0 ("localhost:0", or the defaults) shares one
// port, the one its first endpoint got. Another process may hold that port
// on the group's other addresses: then the group is given up and bound
// again at a port the system picks anew, so that a service on port 0 never
// comes up on only some of its addresses because of a neighbour.
void acceptor_t::bind_group(std::vector<vexo::endpoint_t> const& group, bool required) {
    constexpr int attempts = 16;
    for (int attempt = 1;; ++attempt) {
        std::size_t const listeners_before = listeners_.size();
        std::size_t const endpoints_before = endpoints_.size();
        unsigned int port = 0;
        bool taken = false;
        for (std::size_t i = 0; i < group.size(); ++i) {
            tcp::endpoint where = to_asio(group[i]);
            bool const shared = where.port() == 0 && i > 0 && port != 0;
            if (shared) {
                where.port(static_cast<std::uint16_t>(port));
            }
            // The port another process holds, after the system picked it
            // for this group's first endpoint: tried again whole.
            if (shared && attempt < attempts && add(where, required, port, true)) {
                taken = true;
                break;
            }
            if (!shared || attempt == attempts) {
                add(where, required, port, false);
            }
        }
        if (!taken) {
            return;
        }
        for (std::size_t i = listeners_before; i < listeners_.size(); ++i) {
            std::error_code ignored;
            listeners_[i]->acceptor.close(ignored);
        }
        listeners_.resize(listeners_before);
        endpoints_.resize(endpoints_before);
    }
}

bool acceptor_t::add(tcp::endpoint const& where, bool required, unsigned int& port,
                     bool tell_taken) {
    auto listener = std::make_unique<listening_socket_t>(
        listening_socket_t{tcp::acceptor(control_), asio::steady_timer(control_)});
    std::error_code error = open_listener(listener->acceptor, where, settings_.reuse_port);
    tcp::endpoint bound;
    if (!error) {
        bound = listener->acceptor.local_endpoint(error);
    }
    if (error == asio::error::address_in_use && tell_taken) {
        return true;
    }
    if (error) {
        if (required) {
            throw vexo::network_error_t(
                std::error_code(error.value(), std::generic_category()),
                "cannot listen on " + vexo::to_string(from_asio(where)) + ": " + error.message());
        }
        last_error_ = error;
        service_.log(log_level_t::warning, [&] {
            return "skipped " + vexo::to_string(from_asio(where)) + ": " + error.message();
        });
        return false;
    }
    endpoints_.push_back(from_asio(bound));
    port = bound.port();
    listeners_.push_back(std::move(listener));
    return false;
}

// Sockets bound by someone else (SO_REUSEPORT is theirs to set, before the
// bind). Each is checked to be a listening TCP socket: serving a UDP or
// unbound descriptor by mistake would fail later, and with no name.
void acceptor_t::adopt() {
    auto const& fds = settings_.adopted_listeners;
    std::size_t next = 0;  // the first not yet the listeners', closed here on failure
    try {
        for (int const fd : fds) {
            int listening = 0;
            int type = 0;
            socklen_t size = sizeof listening;
            socklen_t type_size = sizeof type;
            sockaddr_storage address{};
            socklen_t address_size = sizeof address;
            if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 ||
                listening == 0 || ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_size) != 0 ||
                type != SOCK_STREAM ||
                ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &address_size) != 0 ||
                (address.ss_family != AF_INET && address.ss_family != AF_INET6)) {
                throw std::invalid_argument("encwire::server_t: adopted descriptor " +
                                            std::to_string(fd) + " is no listening TCP socket");
            }
            listeners_.push_back(std::make_unique<listening_socket_t>(
                listening_socket_t{tcp::acceptor(control_), asio::steady_timer(control_)}));
            tcp::acceptor& acceptor = listeners_.back()->acceptor;
            acceptor.assign(address.ss_family == AF_INET ? tcp::v4() : tcp::v6(), fd);
            ++next;
            endpoints_.push_back(from_asio(acceptor.local_endpoint()));
        }
    } catch (...) {
        for (std::size_t rest = next; rest < fds.size(); ++rest) {
            ::close(fds[rest]);
        }
        throw;
    }
}

void acceptor_t::start() {
    for (auto& listener : listeners_) {
        accept(*listener);
    }
}

void acceptor_t::stop() noexcept {
    stopping_ = true;
    for (auto& listener : listeners_) {
        std::error_code ignored;
        listener->acceptor.close(ignored);
        try {
            listener->rest.cancel();
        } catch (...) {
            // It fires, and finds the service stopping.
        }
    }
}

void acceptor_t::accept(listening_socket_t& listener) {
    io_worker_t& worker = *workers_[next_worker_];
    next_worker_ = (next_worker_ + 1) % workers_.size();
    listener.acceptor.async_accept(
        worker.context, [this, &listener, &worker](std::error_code error, tcp::socket socket) {
            try {
                on_accept(listener, worker, error, std::move(socket));
            } catch (std::exception const& failure) {
                // The connection is dropped (its socket closes with it, its
                // place was never counted); accepting goes on.
                service_.log(log_level_t::warning,
                             [&] { return std::string("accept failed: ") + failure.what(); });
                if (!stopping_) {
                    rest_then_accept(listener);
                }
            }
        });
}

void acceptor_t::rest_then_accept(listening_socket_t& listener) {
    listener.rest.expires_after(accept_rest);
    listener.rest.async_wait([this, &listener](std::error_code error) {
        if (!error && !stopping_) {
            accept(listener);
        }
    });
}

void acceptor_t::on_accept(listening_socket_t& listener, io_worker_t& worker, std::error_code error,
                           tcp::socket socket) {
    if (stopping_ || error == asio::error::operation_aborted) {
        return;
    }
    if (error) {
        if (error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
            error == asio::error::no_memory || error.value() == ENFILE) {
            // The waiting connections stay queued for a moment instead of
            // spinning here.
            service_.log(log_level_t::warning,
                         [&] { return "accepting paused: " + error.message(); });
            return rest_then_accept(listener);
        }
        return accept(listener);  // a connection that arrived and went
    }
    std::error_code failed;
    tcp::endpoint const remote = socket.remote_endpoint(failed);
    if (failed) {
        // Reset between the kernel's accept and ours: no address to name.
        if (refusals_.allow(clock_type::now())) {
            std::size_t const suppressed = refusals_.take_suppressed();
            std::string const why = failed.message();
            log_fields_t fields;
            fields.event = "gone";
            fields.reason = why;
            service_.log(log_level_t::info, fields, [&] {
                return "a connection was gone before it was served: " + why +
                       suppressed_note(suppressed);
            });
        } else {
            service_.metrics.log_lines_dropped.fetch_add(1, std::memory_order_relaxed);
        }
        return accept(listener);
    }
    auto const peer = from_asio(remote);
    auto names = std::make_shared<peer_names_t>();
    names->peer = vexo::to_string(peer);
    names->address = names->peer.substr(0, names->peer.rfind(':'));
    // A balancer's connections all come from its address: each is held to
    // the per-peer cap once its PROXY header names the client.
    bool const proxied = settings_.proxy_sources.contains(peer);
    refusal_kind_t kind = refusal_kind_t::cap;
    std::string const refusal = service_.refusal(names->address, kind, !proxied);
    if (!refusal.empty()) {
        service_.metrics.refuse(kind);
        log_fields_t fields;
        fields.event = "refused";
        fields.peer = names->peer;
        fields.reason = refusal;
        service_.log_peer(names->address, false, log_level_t::warning, fields,
                          [&] { return "refused " + names->peer + ": " + refusal; });
        socket.close(failed);
        return accept(listener);
    }
    std::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    if (settings_.send_buffer > 0) {
        socket.set_option(asio::socket_base::send_buffer_size(static_cast<int>(
                              std::min<std::size_t>(settings_.send_buffer, std::size_t{1} << 30))),
                          ignored);
    }
    stream_t stream = tls_.wrap(std::move(socket));
    if (!proxied) {
        stream.refuse_proxy_header();
    }
    // Counted as it is made, last: a failure leaks nothing.
    auto const counted = [&] {
        service_.metrics.accepted.fetch_add(1, std::memory_order_relaxed);
        if (proxied) {
            return;  // logged once its header names whom it carries
        }
        log_fields_t fields;
        fields.event = "opened";
        fields.peer = names->peer;
        service_.log_peer(names->address, false, log_level_t::info, fields, [&] {
            return "opened " + names->peer + " (" + std::to_string(service_.open()) + " open)";
        });
    };
    if (proxied || stream.is_tls()) {
        auto transport = std::make_shared<transport_t>(std::move(stream), worker, service_, names,
                                                       proxied, arrive_);
        counted();
        asio::post(worker.context, [transport] { transport->start(); });
    } else {
        // Nothing to read or agree on first: it has arrived.
        auto session = std::make_shared<session_t>(
            arrived_t{std::move(stream), names, place_t(service_, names->address)}, worker,
            service_, pool_);
        counted();
        asio::post(worker.context, [session] { session->start(); });
    }
    accept(listener);
}

}  // namespace encwire::server_detail
