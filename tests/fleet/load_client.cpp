// Load for the fleet tests: threads sending sessions through one address
// until standard input closes, each reply checked against what the reference
// service answers. Prints one JSON object with the counts.
//
//   encwire-fleet-load HOST:PORT THREADS RETRIES long|fresh [CA CERT KEY]
//
// long: one connection per thread, kept across requests (a client that
// rides through restarts); fresh: a connection per request (every
// connection attempt counted, refusals apart). With CA, CERT and KEY, over
// TLS (tls_client_t) with that client certificate, under the same policy.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include <unistd.h>

#include <encwire/client.hpp>
#include <encwire/encwire.hpp>
#include <encwire/tls_client.hpp>
#include <nlohmann/json.hpp>
#include <vexo/network_error.hpp>

#include <common/reference_answer.hpp>

namespace {

struct counts_t {
    std::atomic<std::uint64_t> requests{0};
    std::atomic<std::uint64_t> wrong{0};
    std::atomic<std::uint64_t> failed{0};
    std::atomic<std::uint64_t> retries{0};
    std::atomic<std::uint64_t> refused{0};
    std::mutex errors_mutex;
    std::vector<std::string> errors;

    void error(std::string text) {
        std::lock_guard<std::mutex> lock(errors_mutex);
        if (errors.size() < 10) {
            errors.push_back(std::move(text));
        }
    }
};

encwire::session_params_t params_for(std::uint64_t n) {
    encwire::session_params_t params;
    params.profile = encwire::all_profiles[n % encwire::all_profiles.size()];
    params.u16_value = static_cast<std::uint16_t>(n);
    if (n % 3 == 0) {
        params.opt_u32_1 = static_cast<std::uint32_t>(n * 7);
    }
    return params;
}

encwire::retry_policy_t policy_for(unsigned int retries) {
    encwire::retry_policy_t policy;
    policy.attempts = retries + 1;
    policy.initial_backoff = std::chrono::milliseconds(20);
    policy.max_backoff = std::chrono::milliseconds(500);
    policy.deadline = std::chrono::seconds(20);
    return policy;
}

struct target_t {
    std::string to;
    std::optional<encwire::tls_client_options_t> tls;  // plaintext when empty
};

// client_t or tls_client_t, connected to `target` as asked.
template <class Client>
void connect(std::optional<Client>& client, target_t const& target,
             std::chrono::milliseconds timeout, std::optional<encwire::retry_policy_t> policy) {
    if constexpr (std::is_same_v<Client, encwire::tls_client_t>) {
        if (policy) {
            client.emplace(target.to, *target.tls, timeout, *policy);
        } else {
            client.emplace(target.to, *target.tls, timeout);
        }
    } else {
        if (policy) {
            client.emplace(target.to, timeout, *policy);
        } else {
            client.emplace(target.to, timeout);
        }
    }
}

template <class Client>
void run(target_t const& target, unsigned int retries, bool fresh, std::uint64_t first,
         std::uint64_t step, std::atomic<bool> const& stop, counts_t& counts) {
    auto const timeout = std::chrono::seconds(5);
    std::optional<Client> client;
    for (std::uint64_t n = first; !stop.load(std::memory_order_relaxed); n += step) {
        auto const params = params_for(n);
        try {
            if (fresh) {
                // Connected without retries, so that a refused attempt
                // shows; the request itself under the policy.
                connect(client, target, timeout, std::nullopt);
                client->set_retry_policy(policy_for(retries));
            } else if (!client) {
                connect(client, target, timeout, policy_for(retries));
            }
            auto const reply = client->request(params, encwire::repeat_t::safe);
            counts.retries += client->last_attempts() - 1;
            counts.requests++;
            if (!reply.ok() || reply.headers() != encwire_common::headers_for(params)) {
                counts.wrong++;
                counts.error("wrong reply to request " + std::to_string(n));
            }
        } catch (vexo::network_error_t const& error) {
            if (error.code() == std::errc::connection_refused) {
                counts.refused++;
            }
            counts.failed++;
            counts.error(error.what());
            client.reset();
        } catch (std::exception const& error) {
            counts.failed++;
            counts.error(error.what());
            client.reset();
        }
    }
}

int load(int argc, char** argv) {
    if (argc != 5 && argc != 8) {
        std::cerr << "usage: encwire-fleet-load HOST:PORT THREADS RETRIES long|fresh "
                     "[CA CERT KEY]\n";
        return 2;
    }
    target_t target;
    target.to = argv[1];
    if (argc == 8) {
        target.tls.emplace();
        target.tls->ca_file = argv[5];
        target.tls->certificate_chain = argv[6];
        target.tls->private_key = argv[7];
    }
    auto const threads = static_cast<unsigned int>(std::stoul(argv[2]));
    auto const retries = static_cast<unsigned int>(std::stoul(argv[3]));
    bool const fresh = std::string(argv[4]) == "fresh";

    counts_t counts;
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    for (unsigned int i = 0; i < threads; ++i) {
        workers.emplace_back(target.tls ? run<encwire::tls_client_t> : run<encwire::client_t>,
                             std::cref(target), retries, fresh, i, threads, std::cref(stop),
                             std::ref(counts));
    }
    // Until the test closes our standard input.
    char byte = 0;
    while (::read(0, &byte, 1) > 0) {
    }
    stop = true;
    for (auto& worker : workers) {
        worker.join();
    }
    nlohmann::json summary = {
        {"requests", counts.requests.load()}, {"wrong", counts.wrong.load()},
        {"failed", counts.failed.load()},     {"retries", counts.retries.load()},
        {"refused", counts.refused.load()},   {"errors", counts.errors}};
    std::cout << summary.dump() << '\n';
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return load(argc, argv);
    } catch (std::exception const& error) {
        // Arguments that are no numbers, threads that cannot start.
        std::cerr << "encwire-fleet-load: " << error.what() << '\n';
        return 2;
    }
}
