// encwire::default_endpoints against a recording vexo::local_interfaces. The
// definition below is in the executable, so the dynamic linker binds
// libencwire's call to it instead of to libvexo's: the library is tested as
// built.

#include <encwire/encwire.hpp>

#include <stdexcept>

#include <gtest/gtest.h>
#include <vexo/local_interfaces.hpp>

namespace {

// Shared between a test and the replaced function: calls, sockets and port are what the function
// saw, while answer and fail are set by the test to choose what it does.
struct recording_t {
    int calls = 0;
    vexo::socket_layer_t* sockets = nullptr;
    unsigned int port = 0;
    std::vector<vexo::endpoint_t> answer;
    bool fail = false;
};

// One static object, made on first use, so the tests and the definition outside the namespace
// reach the same state.
recording_t& recording() {
    static recording_t state;
    return state;
}

}  // namespace

// Stands outside the unnamed namespace because it needs external linkage and the exact signature
// for the library's call to bind to it. It records the call before it may throw, so a failing call
// is counted too.
std::vector<vexo::endpoint_t> vexo::local_interfaces(vexo::socket_layer_t& sockets,
                                                     unsigned int port) {
    recording_t& r = recording();
    ++r.calls;
    r.sockets = &sockets;
    r.port = port;
    if (r.fail) {
        throw std::out_of_range("recorded failure");
    }
    return r.answer;
}

namespace {

class default_endpoints : public testing::Test {
  protected:
    // Puts back a fresh state before each test; otherwise the call count or a fail flag set by one
    // test would carry over into the next.
    void SetUp() override { recording() = recording_t(); }
};

TEST_F(default_endpoints, calls_local_interfaces_once_with_the_callers_layer_and_port_11265) {
    vexo::socket_layer_t sockets;
    encwire::default_endpoints(sockets);
    EXPECT_EQ(recording().calls, 1);
    // Compares addresses: the function must get the caller's own object, not another socket layer.
    EXPECT_EQ(recording().sockets, &sockets);
    EXPECT_EQ(recording().port, 11265u);
}

TEST_F(default_endpoints, return_the_list_unchanged) {
    // The empty list must come back empty, not replaced by some fallback. The last list also holds
    // an endpoint at port 1, so a port that differs from 11265 must be left as it is.
    std::vector<std::vector<vexo::endpoint_t>> const answers = {
        {},
        {vexo::endpoint_t::ipv4({127, 0, 0, 1}, 11265)},
        // Out of any sorted order, with a duplicate: nothing is sorted or removed.
        {vexo::endpoint_t::ipv4({127, 0, 0, 2}, 11265),
         vexo::endpoint_t::ipv6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 11265),
         vexo::endpoint_t::ipv4({127, 0, 0, 1}, 1), vexo::endpoint_t::ipv4({127, 0, 0, 2}, 11265)},
    };
    vexo::socket_layer_t sockets;
    for (std::size_t i = 0; i < answers.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "answer " << i);
        auto const& answer = answers[i];
        recording().answer = answer;
        EXPECT_EQ(encwire::default_endpoints(sockets), answer);
    }
}

TEST_F(default_endpoints, pass_an_exception_through) {
    recording().fail = true;
    vexo::socket_layer_t sockets;
    try {
        encwire::default_endpoints(sockets);
        FAIL() << "no exception";
    } catch (std::out_of_range const& error) {
        EXPECT_STREQ(error.what(), "recorded failure");
    }
    // Still one call: the failure is passed on without a second try.
    EXPECT_EQ(recording().calls, 1);
}

}  // namespace
