// The command server's memory over many NTLM logins: the server runs in a
// child process, a Python client (the negotiate stream written from its byte
// tables) logs in again and again, refused and admitted, and the server's
// resident set is read from /proc before and after.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <boost/make_shared.hpp>

#include "Basekit/crypto/openssl/x509.h"
#include "Basekit/logging/log.h"
#include "Basekit/logging/receivers/win_log_file.h"
#include "Basekit/net/acks.h"
#include "KorvoViDuzavivededSvc/CertStorage/cert_storage.h"
#include "KorvoViDuzavivededSvc/CommandServer/Authentication/cert_adapters.h"
#include "KorvoViDuzavivededSvc/CommandServer/Connections/qcp_ssl_server.h"
#include "KorvoViDuzavivededSvc/CommandServer/Protocol/qcp_test_dispatcher.h"
#include "Pal/hostroot/hostroot.h"
#include "Pal/security/secdb.h"
#include "tests/support/cert_fixtures.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;

const char kCertFolder[] = "C:/Windows/Korvo/Backup/certs";

std::string Work() { return pal::hostroot::Drive('C') + "/work"; }

// The logins of each kind, KORVO_NTLM_MEMORY_LOGINS or 2,000; and the bound on the
// server's growth over all of them.
int LoginCount() {
    const char* set = std::getenv("KORVO_NTLM_MEMORY_LOGINS");
    return set && std::atoi(set) > 0 ? std::atoi(set) : 2000;
}
// The server holds nothing of a finished login (its live heap after 1,000 and after 4,000 logins of each
// kind is the same); what the bound leaves room for is the allocator's and the measure's own play. The
// library's own share would be about 8 KiB a handshake, 30 MiB over the 2,000 and 2,000 here.
constexpr long kBoundKiB = 8192;

// For a measurement by hand (CI sets none): seconds to let the server rest after the logins before it is
// measured once more.
int SettleSeconds() {
    const char* set = std::getenv("KORVO_NTLM_MEMORY_SETTLE_SECONDS");
    return set ? std::atoi(set) : 0;
}

// The command server of the service with an echo, serving until the file `args[1]` exists.
KORVO_TEST_CHILD(ntlm_server) {
    // The service's log goes to its file; without a receiver the lines would wait in memory.
    logging::log_t::instance()->set_receiver(std::make_shared<win::win_log_file_t>("C:\\work\\server.log"));
    auto storage = std::make_shared<CWinStoreCertStorage>(kCertFolder);
    const auto certificate = korvo::test::MakeCert(Work(), "server");
    korvo::test::MakePkcs12(certificate, Work(), "server");
    storage->InstallServerCertificateFromDer("C:\\work\\server.p12");
    // The echo records no call: its record would grow with every admitted login.
    const std::vector<qcp::command_set_ptr> sets{
        std::make_shared<qcp::CQcpCommandSet>(boost::make_shared<qcp::test::EchoDispatcher>(false), false)};
    qcp::SServerSettings settings;
    settings.preamble.timeLimit = std::chrono::minutes(10);
    settings.preamble.sessionTypeLimit = std::chrono::minutes(10);
    auto server = std::make_unique<qcp::CQcpSslServer>(
        sets, storage, boost::make_shared<CStorageFingerprintVerifier>(storage), 24000, 44000,
        korvorpc::server::listener::SBindFlags{1, 0, 0, 1}, nullptr, boost::make_shared<CDummyPairingManager>(),
        std::move(settings));
    std::ofstream(args[0] + ".tmp") << server->Port();
    fs::rename(args[0] + ".tmp", args[0]);
    for (int i = 0; i < 60 * 60 * 10 && !fs::exists(args[1]); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    server.reset();
    return 0;
}

long ResidentKiB(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

class NtlmMemory : public ::testing::Test {
protected:
    void SetUp() override {
        io::SetNegativeAckPause(std::chrono::milliseconds(1));
        fs::create_directories(Work());
        fs::create_directories(fs::path(pal::hostroot::Drive('C')) / "Windows/Korvo/Backup/certs");
        // alice is one of the local Administrators.
        fs::create_directories(pal::hostroot::Security());
        std::ofstream(pal::hostroot::NtlmUsers()) << "KORVO:alice:secret\n";
        pal::security::SetDatabaseText(pal::security::FormatDatabase(pal::security::DefaultDatabase()) +
                                       "account|S-1-5-21-7-7-7-1001|KORVO|alice|user\n"
                                       "member|S-1-5-32-544|S-1-5-21-7-7-7-1001\n");
    }
    void TearDown() override { io::SetNegativeAckPause(std::chrono::milliseconds(2000)); }

    // `count` logins with `password` from each of `clients` peers at once; their "admitted A refused R" lines.
    std::string Logins(std::uint16_t port, int clients, int count, const std::string& password) {
        const fs::path here = fs::path(__FILE__).parent_path();
        const fs::path authPeer = here.parent_path().parent_path() / "KorvoViDuzavivededSvc/CommandServer/Connections";
        const fs::path peer = here.parent_path() / "qcp_server/qcp_peer.py";
        std::string command = "(";
        for (int i = 0; i < clients; ++i)
            command += "QCP_AUTH_PEER_DIR='" + authPeer.string() + "' /usr/bin/python3 '" + peer.string() + "' " +
                       std::to_string(port) + " ntlm-many " + std::to_string(count / clients) + " KORVO alice " +
                       password + " & ";
        command += "wait) 2>&1";
        std::string out;
        korvo::test::RunCommand(command, out);
        return out;
    }

    korvo::test::ScopedHostRoot root_;
};

int Sum(const std::string& lines, const std::string& word) {
    std::istringstream in(lines);
    int sum = 0;
    for (std::string w; in >> w;)
        if (w == word && in >> w) sum += std::atoi(w.c_str());
    return sum;
}

TEST_F(NtlmMemory, ManyRefusedAndAdmittedLoginsLeaveTheServerWithinAFewMebibytes) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer's shadow of every touched page grows the resident size with it";
#endif
    // Freed memory is given back to use at once, so the resident set follows what is held.
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    ::setenv("ASAN_OPTIONS",
             (asan + (asan.empty() ? "" : ":") +
              "quarantine_size_mb=0:thread_local_quarantine_size_kb=0:"
              "malloc_context_size=1:fast_unwind_on_malloc=1")
                 .c_str(),
             1);
    const std::string portFile = Work() + "/port", stopFile = Work() + "/stop";
    korvo::test::ChildProcess server("ntlm_server", {portFile, stopFile});
    ::setenv("ASAN_OPTIONS", asan.c_str(), 1);
    int code = 0;
    for (int i = 0; i < 600 && !fs::exists(portFile) && !server.WaitFor(0, code); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(fs::exists(portFile));
    const auto port = static_cast<std::uint16_t>(std::stoi(korvo::test::ReadText(portFile)));
    constexpr int kClients = 4;

    // The first logins fill the server's pools and caches.
    std::string warm = Logins(port, kClients, 200, "wrong") + Logins(port, kClients, 200, "secret");
    ASSERT_EQ(Sum(warm, "admitted"), 200) << warm;
    const long before = ResidentKiB(server.Pid());

    const int n = LoginCount();
    const std::string refused = Logins(port, kClients, n, "wrong");
    const long afterRefused = ResidentKiB(server.Pid());
    const std::string admitted = Logins(port, kClients, n, "secret");
    const long after = ResidentKiB(server.Pid());
    EXPECT_EQ(Sum(refused, "refused"), n / kClients * kClients) << refused;
    EXPECT_EQ(Sum(refused, "admitted"), 0) << refused;
    EXPECT_EQ(Sum(admitted, "admitted"), n / kClients * kClients) << admitted;
    std::printf("server resident set: %ld KiB before, %ld KiB after %d refused, %ld KiB after %d admitted logins\n",
                before, afterRefused, n, after, n);
    if (const int settle = SettleSeconds(); settle > 0) {
        std::this_thread::sleep_for(std::chrono::seconds(settle));
        const std::string more = Logins(port, kClients, 2 * kClients, "wrong");
        const long settled = ResidentKiB(server.Pid());
        std::printf("server resident set: %ld KiB after %d s of rest and %d logins more\n", settled, settle,
                    2 * kClients);
        EXPECT_LT(settled - before, kBoundKiB);
    } else {
        EXPECT_LT(afterRefused - before, kBoundKiB);
        EXPECT_LT(after - before, kBoundKiB);
    }

    // The server ends cleanly, with nothing of the logins left for the leak checker.
    std::ofstream(stopFile).close();
    EXPECT_EQ(server.Wait(), 0);
}

}  // namespace
