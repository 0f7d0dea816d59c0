#pragma once

// The certificates of the TLS suites, made by tests/tls/make_certs.sh once
// before the first test runs (not for a listing of the tests) and removed
// after the last. A suite's main is run_with_certificates; its tests name
// the files with certificate("server.pem").

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

namespace encwire_test {

// The folder the script filled; empty before the suite's environment ran.
inline std::string& certificate_folder() {
    static std::string folder;
    return folder;
}

inline std::string certificate(std::string const& name) {
    return certificate_folder() + "/" + name;
}

class certificates_t : public testing::Environment {
  public:
    explicit certificates_t(std::string script) : script_(std::move(script)) {}
    void SetUp() override {
        char folder[] = "/tmp/encwire-certs-XXXXXX";
        ASSERT_NE(::mkdtemp(folder), nullptr);
        certificate_folder() = folder;
        ASSERT_EQ(std::system(("sh '" + script_ + "' '" + folder + "'").c_str()), 0) << script_;
    }
    void TearDown() override {
        if (!certificate_folder().empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(certificate_folder(), ignored);
        }
    }

  private:
    std::string script_;
};

// The main of a suite whose one argument is make_certs.sh's path. SIGPIPE
// is ignored: a peer that goes away must fail a write, not end the run.
inline int run_with_certificates(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    std::signal(SIGPIPE, SIG_IGN);
    // Without the script's path (a listing of the tests), nothing is made.
    if (argc == 2) {
        testing::AddGlobalTestEnvironment(new certificates_t(argv[1]));
    }
    return RUN_ALL_TESTS();
}

}  // namespace encwire_test
