// A service of one's own on encwire::server: the handler gets each session's
// parameters and answers with the headers its encoder makes (here, made up
// from the picture size). The server brings the rest: threads, caps,
// deadlines, the drain on SIGINT or SIGTERM.
//
//   encwire-own-service-example [PORT]   (0, the default here, picks a free one)

#include <encwire/server.hpp>

#include <cstdlib>
#include <iostream>

int main(int argc, char** argv) {
    encwire::server_options_t options;
    options.port = argc > 1 ? static_cast<unsigned int>(std::atoi(argv[1])) : 0;
    options.log = [](encwire::log_level_t, std::string_view line) { std::clog << line << '\n'; };
    encwire::server_t server(options, [](encwire::session_params_t const& params,
                                         encwire::responder_t const& responder) {
        if (params.common.width == 0 || params.common.height == 0) {
            return responder.reject("no picture to encode");
        }
        encwire::sample_headers_t headers;  // a real encoder's VPS, SPS and PPS
        headers.header_1 = {0x40, 0x01, 0x0C, 0x01};
        headers.header_2 = {0x42, static_cast<std::uint8_t>(params.common.width >> 8),
                            static_cast<std::uint8_t>(params.common.height >> 8)};
        responder.answer(headers);  // or later, from any thread
    });
    for (auto const& endpoint : server.endpoints()) {
        std::cout << "listening on " << endpoint << std::endl;
    }
    server.run();
}
