#pragma once
// Helpers of the TLS tests: certificates made by outside tools, a loopback
// connection whose server end is a socket device, and the openssl command
// line client running beside the test.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <boost/make_shared.hpp>

#include "Basekit/net/socket_dev.h"
#include "Basekit/net/socket_ip.h"
#include "tests/support/cert_fixtures.h"
#include "tests/support/test_support.h"

namespace tls_testing {

inline std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A folder of certificates for one test program, removed at its end.
class CertFolder {
public:
    CertFolder()
        : dir_((std::filesystem::temp_directory_path() / ("korvo_tls_" + std::to_string(::getpid()))).string()) {
        std::filesystem::create_directories(dir_);
    }
    ~CertFolder() { std::filesystem::remove_all(dir_); }
    korvo::test::CertFiles Make(const std::string& name, int notBeforeDays = -1, int notAfterDays = 30) {
        return korvo::test::MakeCert(dir_, name, notBeforeDays, notAfterDays);
    }
    const std::string& Path() const { return dir_; }

private:
    std::string dir_;
};

// Runs the openssl client against a loopback port on its own thread; its
// output (stdout and stderr) is there after Join.
class OpensslClient {
public:
    OpensslClient(std::uint16_t port, const std::string& options, const std::string& input = "hello\n") {
        thread_ = std::thread([this, port, options, input] {
            korvo::test::RunCommand("printf '" + input + "' | timeout 20 openssl s_client -connect 127.0.0.1:" +
                                        std::to_string(port) + " " + options + " -quiet -ign_eof 2>&1",
                                    output_);
        });
    }
    ~OpensslClient() { Join(); }
    const std::string& Join() {
        if (thread_.joinable()) thread_.join();
        return output_;
    }

private:
    std::thread thread_;
    std::string output_;
};

// A loopback listener whose accepted connections come as socket devices.
class Listener {
public:
    Listener() {
        socket_.Bind(port_, port_ + 200, port_, false, false, true, nullptr);
        socket_.Listen();
    }
    std::uint16_t Port() const { return port_; }
    api::CSocketIPPtr AcceptSocket() { return socket_.Accept(); }
    io::socket_dev_ptr AcceptDevice() { return boost::make_shared<io::socket_dev_t>(socket_.Accept()->Detach()); }

private:
    api::CSocketIP socket_;
    std::uint16_t port_ = static_cast<std::uint16_t>(21000 + (::getpid() * 7) % 20000);
};

}  // namespace tls_testing
