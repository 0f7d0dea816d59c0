// A client of `encwire serve` in a few lines: send a session, print the
// sample headers or the rejection.
//
//   encwire-network-client-example HOST:PORT [PROFILE_NUMBER]

#include <encwire/client.hpp>
#include <encwire/ostream.hpp>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <iostream>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: " << argv[0] << " HOST:PORT [PROFILE_NUMBER]\n";
        return 2;
    }
    try {
        encwire::client_t client(argv[1], std::chrono::seconds(5));
        encwire::session_params_t params;
        params.profile = static_cast<encwire::profile_t>(argc > 2 ? std::atoi(argv[2]) : 2);
        encwire::reply_t const reply = client.request(params);
        if (reply.ok()) {
            std::cout << "headers " << reply.headers() << '\n';
        } else {
            std::cout << "rejected: " << reply.text() << '\n';
        }
        return reply.ok() ? 0 : 1;
    } catch (std::exception const& error) {  // no service, a timeout, a broken reply
        std::cerr << error.what() << '\n';
        return 3;
    }
}
