// A client's use of the library: build a session's parameters, put them on
// the wire, read them back, and log them.
#include <encwire/encwire.hpp>
#include <encwire/ostream.hpp>

#include <iostream>

#include <vexo/codec.hpp>
#include <vexo/parse_error.hpp>

int main() {
    encwire::session_params_t params;
    params.profile = encwire::profile_t::MAIN10;
    params.common.width = 3840;
    params.common.height = 2160;
    params.opt_u32_1 = 4000;

    std::vector<std::uint8_t> const wire = vexo::encode(params);
    std::cout << "sending " << params << " as " << wire.size() << " bytes\n";

    auto const received = vexo::decode<encwire::session_params_t>(wire);
    std::cout << "received " << received << '\n';

    // A profile number that is no profile is refused as the value is read.
    std::vector<std::uint8_t> tampered = wire;
    tampered[21] = 7;  // the profile's low byte, after the common part and the flag
    try {
        vexo::decode<encwire::session_params_t>(tampered);
    } catch (vexo::parse_error_t const& error) {
        std::cout << "refused: " << error.what() << '\n';
        return received == params ? 0 : 1;
    }
    return 1;
}
