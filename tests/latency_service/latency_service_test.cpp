// The disk latency role end to end: the service host in service mode on the
// simulated host, its collector paced by the test, and the latency read by
// the protocol client over the command protocol; SIGTERM ends the collector
// with the service.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "Basekit/crypto/openssl/x509.h"
#include "Basekit/net/net_test_util.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/synch/locks.h"
#include "HostSim/cim/value.h"
#include "HostSim/testing/hostsim_fixture.h"
#include "KorvoViDuzavivededSvc/CertStorage/cert_storage.h"
#include "KorvoViDuzavivededSvc/VssRestore/GarbageCollector/garbage_collector.h"
#include "KorvoViDuzavivededSvc/diskio/latency_collector.h"
#include "KorvoViDuzavivededSvc/program/service_host.h"
#include "tests/support/cert_fixtures.h"
#include "tests/support/notify_listener.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const std::string& path, const std::string& text) {
    const std::string part = path + ".part";
    std::ofstream(part) << text;
    fs::rename(part, path);
}

// The collector's pacing in the child, driven through two files of the notes
// folder: cycle k ends by writing k into "cycles" and waits until "allowed"
// holds k or more.
std::string& NotesFolder() {
    static std::string folder;
    return folder;
}

void FileGateSleep(std::int64_t) {
    static std::int64_t cycles = 0;
    ++cycles;
    WriteFile(NotesFolder() + "/cycles", std::to_string(cycles));
    for (;;) {
        const std::string allowed = ReadFile(NotesFolder() + "/allowed");
        if (!allowed.empty() && std::stoll(allowed) >= cycles) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace

// args: the notes folder, then the program's arguments.
KORVO_TEST_CHILD(latency_service_host) {
    NotesFolder() = args.at(0);
    svchost::CertSearchPause() = [](std::uint32_t) {};
    gc::TickIntervalMs() = 5;
    impl::diskio::LatencySettings().periodMs = 3600000;
    synch::CTimeWindow::SetSleepForTest(&FileGateSleep);
    std::vector<std::u16string> wide{u"KorvoViDuzavivededSvc"};
    for (std::size_t i = 1; i < args.size(); ++i) wide.push_back(util::Utf8ToWide(args[i]));
    std::vector<const char16_t*> argv;
    for (const auto& a : wide) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    return svchost::ProgramMain(static_cast<int>(wide.size()), argv.data());
}

namespace {

class LatencyRole : public hostsim::testing::HostSimTest {
protected:
    void SetUp() override {
        HostSimTest::SetUp();
        notes_ = RootPath() + "/notes";
        fs::create_directories(notes_);
        WriteFile(notes_ + "/allowed", "0");
        const std::string certs = RootPath() + "/certs-made";
        fs::create_directories(certs);
        server_ = korvo::test::MakeCert(certs, "server");
        client_ = korvo::test::MakeCert(certs, "client");
        fs::create_directories(RootPath() + "/C/Windows/Korvo/Backup/certs");
        fs::create_directories(RootPath() + "/C/Svc");
        fs::copy_file(server_.cert, RootPath() + "/C/Svc/server.crt");
        fs::copy_file(server_.key, RootPath() + "/C/Svc/server.key");
        auto storage = std::make_shared<CWinStoreCertStorage>("C:/Windows/Korvo/Backup/certs");
        storage->InstallServerCertificateFromPemFiles("C:\\Svc\\server.crt", "C:\\Svc\\server.key");
        storage->InstallClientCertificate(crypto::openssl::CX509::FromPem(ReadFile(client_.cert)));
    }

    // Lets the child's collector finish its cycles up to the n-th and waits for them.
    void RunTo(int cycles) {
        WriteFile(notes_ + "/allowed", std::to_string(cycles - 1));
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < end) {
            const std::string done = ReadFile(notes_ + "/cycles");
            if (!done.empty() && std::stoi(done) >= cycles) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        FAIL() << "cycle " << cycles << " did not end";
    }
    void SetDisk0(std::uint32_t read, std::uint32_t reads) {
        using hostsim::cim::CimType;
        using hostsim::cim::Value;
        const std::u16string path = u"Win32_PerfRawData_PerfDisk_PhysicalDisk.Name=\"0 C:\"";
        ASSERT_EQ(
            Wmi().SetProperty(u"root\\cimv2", path, u"Frequency_PerfTime", Value::Unsigned(CimType::UInt64, 1000000)),
            hostsim::wbem::kOk);
        ASSERT_EQ(Wmi().SetProperty(u"root\\cimv2", path, u"AvgDisksecPerRead", Value::Unsigned(CimType::UInt32, read)),
                  hostsim::wbem::kOk);
        ASSERT_EQ(
            Wmi().SetProperty(u"root\\cimv2", path, u"AvgDisksecPerRead_Base", Value::Unsigned(CimType::UInt32, reads)),
            hostsim::wbem::kOk);
    }
    // The protocol client's call: its exit code and output.
    std::string CallClient(std::uint16_t port, const std::string& procedure, const std::string& input) {
        const std::string client = std::string(KORVO_BUILD_DIR) + "/tools/protoclient/korvo_protoclient";
        return korvo::test::RunTool("'" + client + "' --port " + std::to_string(port) + " --cert '" + client_.cert +
                                    "' --key '" + client_.key + "' --server-cert '" + server_.cert + "' --call " +
                                    procedure + " --input '" + input + "' 2>&1; echo \"exit $?\"");
    }

    std::string notes_;
    korvo::test::CertFiles server_, client_;
};

}  // namespace

TEST_F(LatencyRole, TheServiceSamplesTheDisksAndTheClientReadsTheirLatency) {
    SetDisk0(0, 0);
    const std::uint16_t port = net_testing::FreePort();
    korvo::test::NotifyListener listener;
    korvo::test::ChildProcess child("latency_service_host", {notes_, "-port", std::to_string(port)});
    ASSERT_TRUE(listener.WaitFor("READY", "1")) << listener.Text();
    RunTo(1);
    SetDisk0(40000, 10);  // 10 reads of 4 ms in the second period, none in the third
    RunTo(2);
    RunTo(3);
    const std::string answer = CallClient(port, "DiskLatency.GetDiskLatency",
                                          "<InputArguments><DiskId__ARRAY><i Val=\"0\"/><i Val=\"9\"/>"
                                          "</DiskId__ARRAY></InputArguments>");
    // Three periods: 0, 4 ms and 0 of reads, nothing of writes.
    EXPECT_NE(answer.find("<DiskLatency__ARRAY><child value=\"0.001333\" /><child value=\"0.000000\" />"),
              std::string::npos)
        << answer;
    EXPECT_NE(answer.find("exit 0"), std::string::npos) << answer;

    WriteFile(notes_ + "/allowed", "1000000000");
    ::kill(child.Pid(), SIGTERM);
    int code = -1;
    ASSERT_TRUE(child.WaitFor(60000, code));
    EXPECT_EQ(code, 0);
    const std::string log = ReadFile(RootPath() + "/C/ProgramData/Korvo/Backup/Svc.KorvoViDuzaviveded.log");
    EXPECT_NE(log.find("[DiskIOMonitor] Disk Latency Collector thread was started"), std::string::npos) << log;
    EXPECT_NE(log.find("[DiskIOMonitor] Disk Latency Collector thread was stopped"), std::string::npos) << log;
}
