// Uses each library of the installed package once, and the JSON headers;
// the server library without asio's headers;
// exits 0 when all agree.
#include <encwire/encwire.hpp>
#include <encwire/json.hpp>
#include <encwire/server.hpp>

#include <iostream>

#include <nlohmann/json.hpp>
#include <vexo/codec.hpp>
#include <vexo/parse_error.hpp>

int main() {
    encwire::session_params_t params;
    params.profile = encwire::profile_t::MAIN10;
    params.opt_u32_1 = 4000;
    params.common.width = 3840;
    auto const decoded = vexo::decode<encwire::session_params_t>(vexo::encode(params));
    bool ok = decoded == params && encwire::to_string(decoded.profile) == "MAIN10";
    ok = ok && nlohmann::json(params).get<encwire::session_params_t>() == params;
    try {
        vexo::enum_mapping_t<encwire::profile_t>::from_underlying(7);
        ok = false;
    } catch (vexo::parse_error_t const& error) {
        ok = ok && std::string(error.what()) == "bad encwire::profile_t value 7";
    }
    {
        // The server, linked without asio: bound, then stopped before it runs.
        encwire::server_options_t options;
        options.port = 0;
        options.handle_signals = false;
        encwire::server_t server(
            options, [](encwire::session_params_t const&, encwire::responder_t const& responder) {
                responder.reject("unused");
            });
        ok = ok && !server.endpoints().empty() && server.endpoints().front().port() != 0;
        server.stop();
        server.run();
    }
    std::cout << "consumer: " << (ok ? "ok" : "FAILED") << '\n';
    return ok ? 0 : 1;
}
