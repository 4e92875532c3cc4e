// The service host program: its modes from the command line, its console and
// service runs in child processes (under a Python listener of the service
// manager's notification socket), and its control handler called directly.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <security.h>
#include <windows.h>

#include "Basekit/crash/crash_context.h"
#include "Basekit/crypto/cs/x509.h"
#include "Basekit/crypto/openssl/x509.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/win/registry/reg_key.h"
#include "KorvoViDuzavivededSvc/CertStorage/store_ops.h"
#include "KorvoViDuzavivededSvc/VssRestore/GarbageCollector/garbage_collector.h"
#include "KorvoViDuzavivededSvc/VssRestore/Snapshots/snapshot_creator.h"
#include "KorvoViDuzavivededSvc/diskio/latency_service.h"
#include "KorvoViDuzavivededSvc/dispatch/role_flags.h"
#include "KorvoViDuzavivededSvc/program/service_host.h"
#include "KorvoViDuzavivededSvc/wmiproxy/proxy_settings.h"
#include "Pal/hostroot/hostroot.h"
#include "Pal/services/service_control.h"
#include "Pal/sspi/accepthelper.h"
#include "Pal/sspi/sspi_test_util.h"
#include "tests/support/cert_fixtures.h"
#include "tests/support/notify_listener.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using svchost::EProcessMode;

// A file that is missing or cannot be opened reads as an empty string, because the failed stream
// is at its end from the start. Callers rely on this: an empty "server" note means that no server
// was started, and the polling loops can read a log before the child has made it.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A port that nothing listens on now.
std::uint16_t FreePort() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port stays 0 from the value-initialised address, so bind() lets the kernel choose a free
    // one, and getsockname() reads the choice back.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    socklen_t length = sizeof(address);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(s);
    // The socket is closed by now, so that the caller's child process can bind the port itself.
    // The number comes back in network byte order and is turned into the host's.
    return ntohs(address.sin_port);
}

// Whether a TCP connection to the port on the loopback address is accepted.
bool Listens(std::uint16_t port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    // connect() succeeds once the kernel queues the connection on a listening socket, so a true
    // result says that the port is bound and listening, not that a session was served.
    const bool connected = ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(s);
    return connected;
}

// ---- the mode ----

TEST(ProcessMode, LastExactSwitchWins) {
    // `args` is the whole argument vector with the program's name first, as main() gets it.
    struct Case {
        std::vector<std::u16string> args;
        EProcessMode mode;
    };
    // The scan takes the last switch that matches exactly. With -fsvss then -debug the result is
    // the debug mode, and swapped it is the file system role. With -debug then -Debug the second
    // one matches nothing, because case counts, and does not undo the first, so the debug mode
    // stands. Without a match, and with no arguments at all, the result is the plain service mode.
    const Case cases[] = {
        {{}, svchost::ViDuzavivededService},
        {{u"svc.exe"}, svchost::ViDuzavivededService},
        {{u"svc.exe", u"-fsvss", u"-debug"}, svchost::DebugMode},
        {{u"svc.exe", u"-debug", u"-fsvss"}, svchost::FileSystemVssService},
        {{u"svc.exe", u"-Debug"}, svchost::ViDuzavivededService},
        {{u"svc.exe", u"-debug", u"-Debug"}, svchost::DebugMode},
        {{u"svc.exe", u"-installfct"}, svchost::InstallDriverMode},
        {{u"svc.exe", u"-uninstallfct", u"-port", u"7000"}, svchost::UninstallDriverMode},
        {{u"svc.exe", u"-test", u"-verbose"}, svchost::TestMode},
        {{u"svc.exe", u"debug", u"-debugx", u"--debug", u"-"}, svchost::ViDuzavivededService},
        // The program's own name is no switch.
        {{u"-test"}, svchost::ViDuzavivededService},
    };
    for (const Case& c : cases) {
        // The pointers refer to the strings inside `c.args`, which outlive the call. The closing
        // null is not counted in the argument count, just as for main(); for the empty case the
        // count is 0 and the vector holds the null alone.
        std::vector<const char16_t*> argv;
        for (const auto& a : c.args) argv.push_back(a.c_str());
        argv.push_back(nullptr);
        EXPECT_EQ(svchost::ParseProcessMode(static_cast<int>(c.args.size()), argv.data()), c.mode)
            << util::WideToUtf8(c.args.empty() ? u"" : c.args.back());
    }
}

// ---- the program in child processes ----

// Installs a server certificate as the installer does: the bundle in the
// server store, its thumbprint in the registry.
void InstallServerCertificate(const std::string& work) {
    // The certificate files are written to `work`. Tests that start the program in a child call
    // this before the start, because the program looks for its certificate while it starts.
    const korvo::test::CertFiles files = korvo::test::MakeCert(work, "server");
    const auto bytes = korvo::test::FileBytes(korvo::test::MakePkcs12(files, work, "server"));
    auto store = cs::X509Store::Create(certstorage::kServerStore);
    store->Open();
    store->Add(cs::X509Certificate::LoadCertificateFromBlob(
        cs::ByteArray::Create(bytes.data(), static_cast<std::int32_t>(bytes.size()))));
    // The thumbprint is taken from the same certificate file that went into the bundle, so the
    // registry value and the store entry belong together. Without either of them the program would
    // have no server certificate to start with.
    auto key = win::win_reg_key_t::create_key(HKEY_LOCAL_MACHINE, certstorage::kInstallerKey, KEY_ALL_ACCESS);
    key->set_string(certstorage::kServerThumbprintValue, korvo::test::OpenSslThumbprint(files.cert));
}

// args: a folder for the child's notes, then the program's arguments. The
// child notes "started" and "released" of its command server in
// "<folder>/server", and after the program its exit code, port, role flags and
// dump folder in "<folder>/report".
int RunServiceHostChild(const std::vector<std::string>& args) {
    // The first argument is put there by the fixture's Args(); at() throws if a caller left it
    // out.
    const std::string folder = args.at(0);
    // The search for the certificate pauses through this hook. An empty pause lets a run without a
    // certificate fail quickly instead of waiting between its tries.
    svchost::CertSearchPause() = [](std::uint32_t) {};
    // The programs it starts: the proxy from "C:\Svc" (a test puts one there), the stand-in snapshot helper.
    wmiproxy::ClientSettings().programFolder = u"C:\\Svc";
    impl::snapshots::SnapshotCreatorFolder() = util::Utf8ToWide(std::string(KORVO_BUILD_DIR) + "/tools/snapcreator");
    // Short periods for the garbage collector and the latency collector, so that their work really
    // takes place during the brief runs of these tests.
    gc::TickIntervalMs() = 5;
    impl::diskio::LatencySettings().periodMs = 20;
    // The program's own server, with notes of its start and its release.
    svchost::QcpServerStart() = [folder, start = svchost::QcpServerStart()](
                                    std::uint16_t port, std::shared_ptr<CWinStoreCertStorage> storage) {
        // `start` was copied from the hook when this lambda was made, before the assignment
        // replaced it, so this call reaches the program's own start and not the lambda again. If
        // it throws, no note is written and the "server" file stays absent.
        svchost::QcpServerPtr server = start(port, std::move(storage));
        // The temporary stream is closed at the end of the statement, so the note is on disk
        // before the program goes on. Both notes append to one file: a full run on port 7001
        // leaves "started 7001; released".
        std::ofstream(folder + "/server", std::ios::app) << "started " << port;
        // The returned pointer keeps the real server alive through the copy in its deleter. When
        // the last holder lets go, the deleter first drops that copy and then writes its note, so
        // "released" follows the server's own destruction. The lambda is mutable because reset()
        // changes the captured copy.
        return svchost::QcpServerPtr(server.get(), [folder, server](void*) mutable {
            server.reset();
            std::ofstream(folder + "/server", std::ios::app) << "; released";
        });
    };
    // The first entry stands for the program's name, which the mode parser does not read as a
    // switch. The loop starts at 1 because args[0] is the notes folder and is no business of the
    // program.
    std::vector<std::u16string> wide{u"KorvoViDuzavivededSvc"};
    for (std::size_t i = 1; i < args.size(); ++i) wide.push_back(util::Utf8ToWide(args[i]));
    // The pointers are taken only after `wide` is complete: a later push_back could move the
    // strings and leave them dangling.
    std::vector<const char16_t*> argv;
    for (const auto& a : wide) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    const int code = svchost::ProgramMain(static_cast<int>(wide.size()), argv.data());
    // The flags are read after the program has ended, so they show the role that the command line
    // chose.
    const SServiceRoleFlags f = ServiceRoleFlags();
    // Five numbers in a fixed order: proxy exchange deadline, stop limit, helper reply time-out,
    // NTLM step deadline and handshakes per helper. With nothing set in the registry the line
    // reads "120000 30000 300000 30000 1000".
    std::ofstream(folder + "/deadlines") << wmiproxy::ClientSettings().exchangeDeadlineMs << " "
                                         << wmiproxy::ClientSettings().stopLimitMs << " "
                                         << impl::snapshots::HelperReplyTimeoutMs() << " "
                                         << pal::sspi::GetAcceptHelperSettings().stepDeadline.count() << " "
                                         << pal::sspi::GetAcceptHelperSettings().handshakesPerHelper;
    // Written after ProgramMain returns, so a process that ends inside it leaves no report; the
    // debug mode test uses this to tell a closed console from Ctrl+C. The seven flags are printed
    // as digits in the order below, so "0010110" means the snapshot creator, the local and the
    // cluster volume manager.
    std::ofstream(folder + "/report") << "exit " << code << "; port " << svchost::RpcPort() << "; flags " << f.wmiProxy
                                      << f.latencyCollector << f.snapshotCreator << f.changeTracking
                                      << f.localVolumeManager << f.clusterVolumeManager << f.restoreSession
                                      << "; dumps " << util::WideToUtf8(crash::GetCrashContext().DumpFolder()) << "; "
                                      << util::WideToUtf8(crash::GetCrashContext().DumpNamePrefix());
    return code;
}

// The plain child: what the body returns becomes the exit code that the test reads through
// ChildProcess.
KORVO_TEST_CHILD(service_host) { return RunServiceHostChild(args); }

// The program's run, then NTLM exchanges on the settings it left: two logins
// in a row, noted "<one helper|two helpers>", and a login whose helper stops
// in the middle, noted with the failed step's status. The child ends without
// the exit's leak check: the NTLM client library keeps what it took for each
// login (tests/support/ntlm_client_leaks.h), which is no finding of this test.
KORVO_TEST_CHILD(service_host_then_ntlm) {
    // The program runs first, in this same process, because the settings it read from the registry
    // live in the process and are what the logins below are to meet.
    const int code = RunServiceHostChild(args);
    std::ofstream notes(args.at(0) + "/ntlm");
    // Leaves the process from wherever it is called. The stream is closed by hand because _exit()
    // runs no destructors and flushes no buffers, so the notes would be lost. The status is cast
    // to unsigned to be printed as plain hex digits, such as 0x80090304.
    const auto end = [&](const char* what, SECURITY_STATUS status, int exitCode) {
        if (what) notes << what << " 0x" << std::hex << static_cast<std::uint32_t>(status);
        notes.close();
        ::_exit(exitCode);
    };
    CredHandle server{};
    // The exit codes 100, 101 and 102 name the step that failed before the stalled one; they
    // differ from the 0 and 1 that the program itself returns in these tests.
    if (const SECURITY_STATUS status = pal::sspi::testing::AddAliceAndAcquireServer(server); status != SEC_E_OK)
        end("server credential", status, 100);
    int helpers[2] = {0, 0};
    // The helper's process id is noted after each finished login. Equal ids mean that one helper
    // served both; with a limit of one handshake per helper they have to differ.
    for (int& helper : helpers) {
        pal::sspi::testing::Exchange login(server, u"secret");
        if (const SECURITY_STATUS status = login.Run(); status != SEC_E_OK) end("login", status, 101);
        helper = pal::sspi::CurrentAcceptHelperPid();
    }
    notes << (helpers[0] == helpers[1] ? "one helper" : "two helpers") << "; ";
    pal::sspi::testing::Exchange stalled(server, u"secret");
    // The first round must ask for another one, which proves that the login is halfway and still
    // needs its helper.
    if (const SECURITY_STATUS status = stalled.Round(); status != SEC_I_CONTINUE_NEEDED) end("first step", status, 102);
    const int helper = pal::sspi::CurrentAcceptHelperPid();
    // The process id reaches the disk before the helper is stopped, so that the test can end the
    // helper even when this child hangs in the next step.
    std::ofstream(args.at(0) + "/stalled-helper") << helper;
    ::kill(helper, SIGSTOP);
    // A stopped helper cannot answer, so this round can end only through the step's deadline. The
    // exit code is the program's own, and the test thereby checks the run before the logins too.
    end("stalled step", stalled.Round(), code);
    return code;
}

// As a background program of a script gets it: Ctrl+C ignored until the program takes it.
KORVO_TEST_CHILD(service_host_interrupts_ignored) {
    ::signal(SIGINT, SIG_IGN);
    // The ignored signal stands until ProgramMain takes it over. An interrupt before that moment
    // is dropped by the system, which is why the test waits for the log file before it sends one.
    return RunServiceHostChild(args);
}

// Runs the program in child processes against a host root of the test's own. The children leave
// notes in a folder under that root, and the log files are found below its folder "C", which
// stands for drive C:.
class ServiceHost : public ::testing::Test {
protected:
    ServiceHost() {
        notes_ = root_.Path() + "/notes";
        fs::create_directories(notes_);
    }

    // Puts the notes folder in front, where RunServiceHostChild expects it: {"-test"} becomes
    // {"<root>/notes", "-test"}. The children that start the real program take no such folder and
    // do not use this.
    std::vector<std::string> Args(std::vector<std::string> program) const {
        program.insert(program.begin(), notes_);
        return program;
    }
    // Runs the program to its end; its exit code.
    int Run(const std::vector<std::string>& program) {
        korvo::test::ChildProcess child("service_host", Args(program));
        return Finish(child);
    }
    static int Finish(korvo::test::ChildProcess& child) {
        // If the child is still running after 60 s the code stays -1, so a comparison of the
        // result with 0 or 1 fails as well.
        int code = -1;
        EXPECT_TRUE(child.WaitFor(60000, code)) << "the program did not end";
        return code;
    }
    // Each run overwrites the report, but a run that ends without writing one leaves the earlier
    // text in place.
    std::string Report() const { return ReadFile(notes_ + "/report"); }
    // The child appends to this note, so a test that starts several servers removes the file
    // between them.
    std::string Server() const { return ReadFile(notes_ + "/server"); }
    // Maps a path on drive C: to the host root: "C:\\Elsewhere\\own.log" is read with
    // "Elsewhere/own.log".
    std::string LogAt(const std::string& relative) const { return ReadFile(root_.Path() + "/C/" + relative); }
    // The default name is that of the main role. The file system role logs in the same folder
    // under a name of its own.
    std::string DefaultLog(const std::string& name = "Svc.KorvoViDuzaviveded.log") const {
        return LogAt("ProgramData/Korvo/Backup/" + name);
    }
    // The note is there once it holds `text`: the file exists, empty, from its opening on.
    void WaitForNote(const std::string& path, const std::string& text) const {
        // The whole text is compared, not a part of it, so leftovers of an earlier child would
        // keep the wait from ending before its 60 s.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (ReadFile(path) != text && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The file is read once more, so that a time-out shows what was there instead. An ASSERT
        // leaves just this helper; the calling test goes on and is marked as failed.
        ASSERT_EQ(ReadFile(path), text) << path;
    }
    // Writes the port where the program looks when the command line names none.
    static void SetPortValue(DWORD port) {
        auto key = win::win_reg_key_t::create_key(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Korvo\\Korvo Backup ViDuzaviveded",
                                                  KEY_ALL_ACCESS);
        key->set_dword("Port", port);
    }

    korvo::test::ScopedHostRoot root_;
    std::string notes_;
};

// No certificate is installed here, so the debug run fails, and no listener of the notification
// socket exists, so the run without a switch finds no service manager.
TEST_F(ServiceHost, ConsoleRunsChooseTheirPortLogAndExitCode) {
    struct Case {
        std::vector<std::string> program;
        int exitCode;
        std::string report;  // a part of the report
        std::vector<std::string> logHas;
        std::vector<std::string> logLacks;
    };
    // Two kinds of bad port are kept apart. 70000 is a number but beyond the highest port, 65535,
    // so it is skipped with a line in the log and the default 6163 stands. "abc" is no number at
    // all, which fails the whole start with exit code 1 although the test mode alone would end
    // with 0.
    const Case cases[] = {
        {{"-test"},
         0,
         "exit 0; port 6163; flags 1111111; dumps C:\\ProgramData\\Korvo\\Backup; VD",
         {std::string(77, '='), "PID: "},
         {}},
        {{"-test", "-port", "70000"},
         0,
         "port 6163;",
         {"Invalid port value was read from command line, setting '70000' is skipped."},
         {}},
        {{"-test", "-port", "7001"},
         0,
         "port 7001;",
         {"Port settings were obtained from command line. Port: '7001'."},
         {}},
        // A start-up that fails before its mode runs is a failed run.
        {{"-test", "-port", "abc"},
         1,
         "exit 1",
         {"Fatal error of the hv integration service.",
          "Cannot convert string value to signed integer. Given string: [abc].",
          "Failed to initialize RPC server settings."},
         {}},
        // Started from a console without a switch: no service manager to talk to.
        {{}, 1, "exit 1; port 6163;", {"PID: "}, {"ERR"}},
        // Installers read the exit code of the driver modes.
        {{"-installfct"},
         1,
         "exit 1",
         {"Fatal error of the hv integration service.", "Failed to install FCT driver."},
         {}},
        {{"-uninstallfct"}, 0, "exit 0", {"PID: "}, {"ERR"}},
        // So does a debug run whose server cannot start.
        {{"-debug"},
         1,
         "exit 1",
         {"Fatal error of the hv integration service.", "The QCP server certificate & key are not available."},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program.empty() ? "no switch" : c.program.back());
        // The log of the case before is removed. Its lines could otherwise satisfy `logHas` or
        // break `logLacks` for this one.
        fs::remove_all(root_.Path() + "/C/ProgramData");
        EXPECT_EQ(Run(c.program), c.exitCode);
        EXPECT_TRUE(Contains(Report(), c.report)) << Report();
        const std::string log = DefaultLog();
        for (const std::string& line : c.logHas) EXPECT_TRUE(Contains(log, line)) << line << "\n" << log;
        for (const std::string& line : c.logLacks) EXPECT_FALSE(Contains(log, line)) << line << "\n" << log;
    }
    // The note is not removed between the cases, so this one look covers all the runs above.
    EXPECT_FALSE(Contains(Server(), "started")) << "no console mode but the debug mode starts a server";
}

// The registry port holds because the command line names no port. The log switch moves the dump
// folder along with the log, so both the report and the absence of the default log are checked.
// The unknown -VERBOSE does not disturb the run.
TEST_F(ServiceHost, RegistryPortStandsAndLogSwitchMovesLogAndDumps) {
    SetPortValue(6300);
    EXPECT_EQ(Run({"-test", "-log", "C:\\Elsewhere\\own.log", "-VERBOSE"}), 0);
    EXPECT_TRUE(Contains(Report(), "port 6300; flags 1111111; dumps C:\\Elsewhere; VD")) << Report();
    EXPECT_TRUE(Contains(LogAt("Elsewhere/own.log"), "Port settings were read from registry. Port: '6300'."));
    EXPECT_FALSE(fs::exists(root_.Path() + "/C/ProgramData/Korvo/Backup/Svc.KorvoViDuzaviveded.log"));
}

TEST_F(ServiceHost, DebugModeStopsItsServerOnCtrlCAndEndsAtOnceWhenTheConsoleCloses) {
    InstallServerCertificate(root_.Path());
    // The first two signals stand for the interrupts of a console and the third for its closing.
    // All three release the server and give exit code 0; they differ in whether ProgramMain
    // returns.
    for (int signo : {SIGINT, SIGQUIT, SIGHUP}) {
        SCOPED_TRACE(signo);
        // The server note is appended to and the report is tested for its mere existence, so
        // neither may remain from the signal before.
        fs::remove(notes_ + "/server");
        fs::remove(notes_ + "/report");
        const std::uint16_t port = FreePort();
        korvo::test::ChildProcess child("service_host", Args({"-debug", "-port", std::to_string(port)}));
        // The signal must find a running server; sent earlier, it would test the interrupted
        // start, which has a test of its own below.
        WaitForNote(notes_ + "/server", "started " + std::to_string(port));
        EXPECT_TRUE(Listens(port));
        ::kill(child.Pid(), signo);
        EXPECT_EQ(Finish(child), 0);
        EXPECT_EQ(Server(), "started " + std::to_string(port) + "; released");
        EXPECT_FALSE(Listens(port));
        // Closing the console ends the process at once, before the program's end.
        EXPECT_EQ(fs::exists(notes_ + "/report"), signo != SIGHUP);
    }
    // The log is looked at once, after the three runs, and the line may come from whichever of
    // them.
    EXPECT_TRUE(Contains(DefaultLog(), "Qcp server started on port [ ")) << DefaultLog();
}

TEST_F(ServiceHost, CtrlCWhileABusyPortIsRetriedEndsTheDebugModeAtOnce) {
    InstallServerCertificate(root_.Path());
    // Another program listens on the port; the command server retries it for
    // many minutes by default.
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Bound on every address with port 0: the kernel picks the port, and the child cannot bind the
    // same one on whichever address it uses.
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // The socket has to listen, since the test is about a port held by a running server. No
    // connection is ever accepted on it.
    ASSERT_EQ(::listen(holder, 1), 0);
    socklen_t length = sizeof(address);
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string port = std::to_string(ntohs(address.sin_port));

    korvo::test::ChildProcess child("service_host", Args({"-debug", "-port", port}));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The first retry in the log shows that the child is inside its retry loop, where the
    // interrupt has to reach it.
    while (!Contains(DefaultLog(), "Retry to bind socket: 0 out of") && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(Contains(DefaultLog(), "Retry to bind socket: 0 out of")) << DefaultLog();
    ::kill(child.Pid(), SIGINT);
    // The server never started: the run failed, whatever ended it.
    EXPECT_EQ(Finish(child), 1);
    ::close(holder);
    // The note is written after a successful start, so an empty one proves that the real start
    // gave up without returning a server.
    EXPECT_EQ(Server(), "") << "no server was started";
    // The port stands twice in the message because a single port is given as a range from itself
    // to itself.
    EXPECT_TRUE(Contains(DefaultLog(), "Cannot bind socket to port range: [" + port + ":" + port + "]."))
        << DefaultLog();
}

// The interrupt races with the start on purpose. It may land before or after the server runs, and
// the test accepts both outcomes as long as the exit code, the notes and the log agree with each
// other.
TEST_F(ServiceHost, CtrlCEarlyInTheDebugStartEndsTheStartAndTheProcess) {
    InstallServerCertificate(root_.Path());
    const std::uint16_t port = FreePort();
    korvo::test::ChildProcess child("service_host_interrupts_ignored", Args({"-debug", "-port", std::to_string(port)}));
    // The start is under way once its log is there.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polled every millisecond, so that the signal is sent as early in the start as the log file
    // allows.
    while (!fs::exists(root_.Path() + "/C/ProgramData/Korvo/Backup/Svc.KorvoViDuzaviveded.log") &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ::kill(child.Pid(), SIGINT);
    int code = -1;
    // The wait is also the check for a lost interrupt: a debug run that missed it would serve on
    // without end.
    ASSERT_TRUE(child.WaitFor(30000, code)) << "the interrupt was lost: the program runs on";
    // Stopped before its server ran, the run failed; a server that ran was released.
    const std::string server = Server();
    if (server.empty()) {
        EXPECT_EQ(code, 1);
        EXPECT_TRUE(Contains(DefaultLog(), "The debug run was stopped before its command server started."))
            << DefaultLog();
    } else {
        EXPECT_EQ(code, 0);
        EXPECT_EQ(server, "started " + std::to_string(port) + "; released");
    }
    EXPECT_FALSE(Listens(port));
}

TEST_F(ServiceHost, ServiceWithoutServerCertificateStopsWithEFail) {
    // The listener makes the difference between this run and the console run without a switch: it
    // has to exist before the child starts, so that the child finds a service manager to report
    // to.
    korvo::test::NotifyListener listener;
    // The failed start ends the process with 1.
    EXPECT_EQ(Run({}), 1);
    // The error is sent as an unsigned decimal number: E_FAIL, 0x80004005, arrives as 2147500037.
    EXPECT_TRUE(listener.WaitFor("ERRNO", std::to_string(static_cast<DWORD>(E_FAIL)))) << listener.Text();
    // A wait of 0 looks only at what has already come. The child has ended by now, so nothing more
    // can follow.
    EXPECT_FALSE(listener.WaitFor("READY", "1", 0)) << listener.Text();
    const std::string log = DefaultLog();
    EXPECT_TRUE(Contains(log, "Failed to start service.")) << log;
    EXPECT_TRUE(Contains(log, "The server certificate was not found. QCP server has not been started")) << log;
    EXPECT_EQ(Server(), "");
}

// The full life of a service run: ready, serving, asked to stop, stopped with error 0, and the
// server released before the process ends.
TEST_F(ServiceHost, ServiceIsReadyOnceItsPortListensAndStopsItsServerOnSigterm) {
    InstallServerCertificate(root_.Path());
    const std::uint16_t port = FreePort();
    korvo::test::NotifyListener listener;
    korvo::test::ChildProcess child("service_host", Args({"-port", std::to_string(port)}));
    // The port is checked right after this without a retry, because the service may report itself
    // ready only when clients can already connect.
    ASSERT_TRUE(listener.WaitFor("READY", "1")) << listener.Text();
    EXPECT_TRUE(Listens(port));
    EXPECT_EQ(Server(), "started " + std::to_string(port));
    ::kill(child.Pid(), SIGTERM);
    // Besides the exit code, this makes sure that the child's last notes are written before they
    // are read.
    EXPECT_EQ(Finish(child), 0);
    EXPECT_TRUE(listener.WaitFor("ERRNO", "0")) << listener.Text();
    // No waiting here: the final ERRNO has come, and the announcement of the stop has to be there
    // by then.
    EXPECT_TRUE(listener.WaitFor("STOPPING", "1", 0)) << listener.Text();
    EXPECT_EQ(Server(), "started " + std::to_string(port) + "; released");
    EXPECT_FALSE(Listens(port));
    EXPECT_TRUE(Contains(Report(), "exit 0; port " + std::to_string(port) + "; flags 1111111;")) << Report();
}

// The same program under its other role. The flags 0010110 leave on the snapshot creator and the
// local and cluster volume managers, and the main role's log must not appear.
TEST_F(ServiceHost, FileSystemVssServiceHasItsRoleLogAndPort) {
    InstallServerCertificate(root_.Path());
    const std::uint16_t port = FreePort();
    korvo::test::NotifyListener listener;
    korvo::test::ChildProcess child("service_host", Args({"-fsvss", "-port", std::to_string(port)}));
    ASSERT_TRUE(listener.WaitFor("READY", "1")) << listener.Text();
    EXPECT_TRUE(Listens(port));
    ::kill(child.Pid(), SIGTERM);
    EXPECT_EQ(Finish(child), 0);
    EXPECT_EQ(Server(), "started " + std::to_string(port) + "; released");
    EXPECT_TRUE(Contains(Report(), "exit 0; port " + std::to_string(port) + "; flags 0010110;")) << Report();
    const std::string log = DefaultLog("Svc.KorvoFilesysVssIntegration.log");
    EXPECT_TRUE(Contains(log, "Port settings were obtained from command line. Port: '" + std::to_string(port) + "'."))
        << log;
    EXPECT_FALSE(fs::exists(root_.Path() + "/C/ProgramData/Korvo/Backup/Svc.KorvoViDuzaviveded.log"));
}

TEST_F(ServiceHost, TheDeadlinesAreReadFromTheRolesKey) {
    struct Case {
        // The registry value to set, and what the child should then report. An empty name with
        // value 0 is the case where no setting is given.
        const char* name;
        DWORD value;  // 0: no value written
        std::string deadlines;
        std::string logHas;
    };
    // Each case after the first changes one of the five numbers and leaves the others at their
    // defaults. ServiceStopLimitMs of 2500, for example, replaces the second: "120000 2500 300000
    // 30000 1000".
    const Case cases[] = {
        {"", 0, "120000 30000 300000 30000 1000",
         "The setting 'NtlmHandshakesPerHelper' of 0 handshakes is skipped: 1000 handshakes stand."},
        {"ProxyExchangeDeadlineMs", 4000, "4000 30000 300000 30000 1000",
         "The setting 'ProxyExchangeDeadlineMs' was read from registry: 4000 ms."},
        {"ServiceStopLimitMs", 2500, "120000 2500 300000 30000 1000",
         "The setting 'ServiceStopLimitMs' was read from registry: 2500 ms."},
        {"HelperReplyTimeoutMs", 70000, "120000 30000 70000 30000 1000",
         "The setting 'HelperReplyTimeoutMs' was read from registry: 70000 ms."},
        {"NtlmStepDeadlineMs", 1500, "120000 30000 300000 1500 1000",
         "The setting 'NtlmStepDeadlineMs' was read from registry: 1500 ms."},
        {"NtlmHandshakesPerHelper", 25, "120000 30000 300000 30000 25",
         "The setting 'NtlmHandshakesPerHelper' was read from registry: 25 handshakes."},
    };
    const char* const names[] = {"ProxyExchangeDeadlineMs", "ServiceStopLimitMs", "HelperReplyTimeoutMs",
                                 "NtlmStepDeadlineMs", "NtlmHandshakesPerHelper"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root_.Path() + "/C/ProgramData");
        auto key = win::win_reg_key_t::create_key(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Korvo\\Korvo Backup ViDuzaviveded",
                                                  KEY_ALL_ACCESS);
        // Writing 0 to all five values undoes the case before, since a 0 is refused and the
        // built-in number stands. The case's own value is written afterwards and replaces its 0.
        // The last case therefore still logs the refusal of a zero ServiceStopLimitMs, which the
        // check after the loop looks for.
        for (const char* name : names) key->set_dword(name, 0);
        if (c.value) key->set_dword(c.name, c.value);
        // The test mode is enough, because the settings are read during the common start-up,
        // whatever the mode.
        EXPECT_EQ(Run({"-test"}), 0);
        EXPECT_EQ(ReadFile(notes_ + "/deadlines"), c.deadlines);
        EXPECT_TRUE(Contains(DefaultLog(), c.logHas)) << DefaultLog();
    }
    // A value of 0 would fail every exchange at once: it is refused (so is one
    // of 0 handshakes per helper, in the first case).
    EXPECT_TRUE(Contains(DefaultLog(), "The setting 'ServiceStopLimitMs' of 0 ms is skipped: 30000 ms stand."))
        << DefaultLog();
}

// The NTLM helper's settings of the role's key reach the exchanges: with one
// handshake per helper each login has a helper of its own, and a helper that
// stops answering fails its step by the key's short deadline, long before the
// built-in 30 s.
TEST_F(ServiceHost, TheNtlmHelperSettingsOfTheRolesKeyTakeEffect) {
    auto key = win::win_reg_key_t::create_key(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Korvo\\Korvo Backup ViDuzaviveded",
                                              KEY_ALL_ACCESS);
    key->set_dword("NtlmStepDeadlineMs", 3000);  // room for a helper's start on a busy machine
    key->set_dword("NtlmHandshakesPerHelper", 1);
    korvo::test::ChildProcess child("service_host_then_ntlm", Args({"-test"}));
    int code = -1;
    // The limit of 20 s lies between the key's 3 s and the built-in 30 s: if the key were not
    // heeded, the stalled step would outlast this wait and the test would fail.
    const bool ended = child.WaitFor(20000, code);
    if (!ended) {
        // The stopped helper outlives a child that never ended it.
        child.Kill();
        // The file is empty or absent if the child did not come as far as stopping a helper, and
        // std::stoi would throw on an empty string. SIGKILL ends a process even while it is
        // stopped.
        const std::string helper = ReadFile(notes_ + "/stalled-helper");
        if (!helper.empty()) ::kill(std::stoi(helper), SIGKILL);
    }
    ASSERT_TRUE(ended) << "the stalled step outlasted the key's deadline";
    EXPECT_EQ(code, 0);
    // "two helpers" shows the limit of one handshake per helper at work, and the status shows that
    // the deadline failed the step.
    EXPECT_EQ(ReadFile(notes_ + "/ntlm"), "two helpers; stalled step 0x80090304");  // SEC_E_INTERNAL_ERROR
}

// ---- the stop, whatever its peers do ----

// A peer of the command server (tests/qcp_server/qcp_peer.py) on a thread of its own.
class StopPeer {
public:
    // Runs the command on a thread that uses this object's members, so the object must stay where
    // it is until the thread is joined. The thread starts in the body, after the members have been
    // constructed.
    StopPeer(const std::string& command, std::string ready) : ready_(std::move(ready)) {
        thread_ = std::thread([this, command] {
            korvo::test::RunCommand(command, output_);
            ended_ = true;
        });
    }
    // A std::thread that is destroyed while joinable ends the program, so the destructor joins.
    // That blocks until the command ends, which for a peer of a service that hangs means after the
    // service's process is gone.
    ~StopPeer() { Join(); }
    // The command creates the `ready_` file when its peer is in position. The wait gives up early
    // if the command has already ended, so a peer that failed is reported without the full 120 s.
    bool WaitReady() const {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!fs::exists(ready_) && !ended_ && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return fs::exists(ready_);
    }
    // May be called again: a second call skips the join and returns the same text. The output is
    // written by the thread without a lock, so it may be read only after the join, which this
    // order ensures.
    const std::string& Join() {
        if (thread_.joinable()) thread_.join();
        return output_;
    }

private:
    std::string ready_;
    std::string output_;
    // Atomic, because WaitReady() polls it while the command's thread sets it.
    std::atomic<bool> ended_{false};
    std::thread thread_;
};

// Adds to the program's runs what keeps a stop waiting: a client with its certificate, a proxy and
// a snapshot helper that do not answer, and a short stop limit in the registry.
class ServiceStop : public ServiceHost {
public:  // the cases' steps take the fixture
    ServiceStop() {
        InstallServerCertificate(root_.Path());
        client_ = korvo::test::MakeCert(root_.Path(), "client");
        // The service gets the client's certificate here, and Peer() hands its files to the
        // clients, so that they can sign in with it.
        CWinStoreCertStorage("C:/Windows/Korvo/Backup/certs")
            .InstallClientCertificate(crypto::openssl::CX509::FromPem(korvo::test::ReadText(client_.cert)));
        // The stand-in proxy takes every call and answers none.
        fs::create_directories(root_.Path() + "/C/Svc");
        // The child looks for the proxy in "C:\\Svc", so the link has to carry the proxy's file
        // name in that folder.
        fs::create_symlink(std::string(KORVO_BUILD_DIR) + "/tools/fakeproxy/korvo_fakeproxy",
                           root_.Path() + "/C/Svc/KorvoHvWmiProxy.exe");
        // The script and record paths are passed on through the environment of this process, which
        // its children inherit. The script must therefore be in place before a child is started.
        std::ofstream(root_.Path() + "/fake-script.txt") << "HviDestroyVm silent\n";
        ::setenv("KORVO_FAKEPROXY_SCRIPT", (root_.Path() + "/fake-script.txt").c_str(), 1);
        ::setenv("KORVO_FAKEPROXY_RECORD", Recorded().c_str(), 1);
        logFolder_ = root_.Path() + "/C/ProgramData/Korvo/Backup";
        // The folder is made ahead of the program's first run, because the helper's script below
        // has to lie in it already.
        fs::create_directories(logFolder_);
        // The helper of the snapshot started under "helper_stop.log" never answers its begin.
        std::ofstream(logFolder_ + "/helper_stop.log.script") << "hang BeginSnapshotCreation\n";
        // The stop's limit of the proxies, short.
        auto key = win::win_reg_key_t::create_key(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Korvo\\Korvo Backup ViDuzaviveded",
                                                  KEY_ALL_ACCESS);
        // With the default of 30 s the stop could take as long as the test's own wait for it; 3 s
        // leaves clear room between the two.
        key->set_dword("ServiceStopLimitMs", 3000);
    }
    // The environment belongs to the whole test process, so the variables would otherwise reach
    // the children of later tests.
    ~ServiceStop() override {
        ::unsetenv("KORVO_FAKEPROXY_SCRIPT");
        ::unsetenv("KORVO_FAKEPROXY_RECORD");
    }
    std::string Recorded() const { return root_.Path() + "/fake-record.txt"; }

    // `more`: options of the peer after its arguments.
    std::unique_ptr<StopPeer> Peer(std::uint16_t port, const std::string& mode, const std::string& options,
                                   const std::string& more = "") {
        // From ".../KorvoViDuzavivededSvc/program" two steps up lead to the root of the sources,
        // where the peer's scripts are found.
        const fs::path here = fs::path(__FILE__).parent_path();
        const fs::path repo = here.parent_path().parent_path();
        // The counter gives each peer a ready file of its own, so that a file left by an earlier
        // peer is not mistaken for this one's.
        const std::string ready = root_.Path() + "/ready." + std::to_string(++peers_);
        // The order of the arguments depends on the mode. "idle-many" takes its count first, as in
        // "50 F '<cert>' '<key>'"; the other modes take their options after the files, as in "F
        // '<cert>' '<key>' --method ...".
        std::string arguments = mode == "idle-many" ? options + " F" : "F";
        arguments += " '" + client_.cert + "' '" + client_.key + "'";
        if (mode != "idle-many") arguments += " " + options;
        // The error output is joined to the normal one, so that a failed peer's messages end up in
        // the text that Join() returns and the checks print.
        const std::string command = "QCP_AUTH_PEER_DIR='" +
                                    (repo / "KorvoViDuzavivededSvc/CommandServer/Connections").string() +
                                    "' python3 '" + (repo / "tests/qcp_server/qcp_peer.py").string() + "' " +
                                    std::to_string(port) + " " + mode + " " + arguments + " --ready '" + ready + "' " +
                                    more + " 2>&1";
        return std::make_unique<StopPeer>(command, ready);
    }
    // A forwarded call of its own caller process.
    static std::string ForwardedCall(const std::string& process, const std::string& more) {
        // The arguments are wrapped in single quotes for the shell, so neither `process` nor
        // `more` may contain one. Different `process` values keep two calls apart, and `more` adds
        // further elements before the closing tag.
        return "--method HviDestroyVm --args '<InputArguments><Hvi_Host value=\"backup01\"/><Hvi_Process value=\"" +
               process +
               "\"/><Hvi_LogName value=\"HvWmiProxy_stop.log\"/><Hvi_AuthDomain value=\"d\"/><Hvi_AuthUser "
               "value=\"u\"/><Hvi_AuthPassword value=\"p\"/><Hvi_RequestId value=\"0000000000000007\"/>" +
               more + "</InputArguments>'";
    }
    // Waits until `path` holds `part` `count` times.
    static bool WaitForText(const std::string& path, const std::string& part, int count = 1) {
        // Counts the places where `part` begins and compares them with `count` as a minimum. The
        // clock is looked at after the text, so the file is read at least once, and a missing file
        // counts as 0.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            const std::string text = ReadFile(path);
            int n = 0;
            for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
            if (n >= count) return true;
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    korvo::test::CertFiles client_;
    std::string logFolder_;
    int peers_ = 0;
};

// Runs each way of holding the service up against both ways of stopping it, Ctrl+C in the debug
// mode and SIGTERM as a service, and demands a regular exit within 30 s each time.
TEST_F(ServiceStop, EndsWithinItsLimitWhateverTheCallsWaitFor) {
    struct Case {
        const char* what;
        // Puts the peers in their state; what the service's log holds once the stop is over.
        std::function<std::vector<std::unique_ptr<StopPeer>>(ServiceStop&, std::uint16_t)> hold;
        const char* logHas;
    };
    const Case holds[] = {
        {"a proxy that never answers",
         [](ServiceStop& t, std::uint16_t port) {
             std::vector<std::unique_ptr<StopPeer>> peers;
             // One call without a time-out, one with 300 s.
             peers.push_back(t.Peer(port, "cert", ForwardedCall("p1", "")));
             // Neither call would end by itself in time: one has no limit and the other's 300 s is
             // ten times the wait for the stop. Only the stop can cut them short.
             peers.push_back(t.Peer(port, "cert", ForwardedCall("p2", "<Hvi_TimeoutMs value=\"300000\"/>")));
             for (auto& peer : peers) EXPECT_TRUE(peer->WaitReady()) << peer->Join();
             // The peers being ready is not enough. Both calls must have reached the proxy, or the
             // signal could arrive before there is anything to hold up the stop.
             EXPECT_TRUE(WaitForText(t.Recorded(), "HviDestroyVm", 2)) << ReadFile(t.Recorded());
             return peers;
         },
         "WMIProxy stopped while processing request 'HviDestroyVm'"},
        {"a helper that never answers",
         [](ServiceStop& t, std::uint16_t port) {
             std::vector<std::unique_ptr<StopPeer>> peers;
             // The log name ties this request to the script "helper_stop.log.script" that the
             // constructor left in the log folder, which makes the helper hang on its begin.
             peers.push_back(t.Peer(port, "cert",
                                    "--method BeginSnapshotCreationEx --args '<InputArguments><LogName "
                                    "value=\"helper_stop.log\"/><LifeTimeHour value=\"24\"/><VmList "
                                    "value=\"web-01\"/></InputArguments>'"));
             EXPECT_TRUE(peers.back()->WaitReady()) << peers.back()->Join();
             // The helper's own log shows that it has taken the request, so the stop meets a
             // request that is really under way.
             EXPECT_TRUE(WaitForText(t.logFolder_ + "/helper_stop.log", "request BeginSnapshotCreation"))
                 << ReadFile(t.logFolder_ + "/helper_stop.log");
             return peers;
         },
         "The service is stopping: the snapshot creator's request under way is ended with its process."},
        {"a request sent half",
         [](ServiceStop& t, std::uint16_t port) {
             std::vector<std::unique_ptr<StopPeer>> peers;
             // The peer leaves its call unfinished, so the service's session is waiting for the
             // rest when the stop comes.
             peers.push_back(t.Peer(port, "half-call", ""));
             EXPECT_TRUE(peers.back()->WaitReady()) << peers.back()->Join();
             return peers;
         },
         "Stopping client sessions."},
        {"many idle sessions",
         [](ServiceStop& t, std::uint16_t port) {
             std::vector<std::unique_ptr<StopPeer>> peers;
             // Four peers with 50 sessions each make 200 sessions that the stop has to end.
             for (int i = 0; i < 4; ++i) peers.push_back(t.Peer(port, "idle-many", "50"));
             for (auto& peer : peers) EXPECT_TRUE(peer->WaitReady()) << peer->Join();
             return peers;
         },
         "Stopping client sessions."},
    };
    // An empty mode means a service run, which is stopped with SIGTERM and needs a listener in
    // place of the service manager.
    const struct {
        const char* mode;
        int signo;
    } stops[] = {{"-debug", SIGINT}, {"", SIGTERM}};
    for (const auto& stop : stops) {
        for (const Case& c : holds) {
            SCOPED_TRACE(std::string(stop.mode) + " " + c.what);
            // Each run starts without the notes, records and logs of the one before, since the
            // waits and checks look for text in them and would be satisfied by old lines.
            fs::remove(notes_ + "/server");
            fs::remove(Recorded());
            fs::remove(logFolder_ + "/Svc.KorvoViDuzaviveded.log");
            fs::remove(logFolder_ + "/helper_stop.log");
            const std::uint16_t port = FreePort();
            std::vector<std::string> program{"-port", std::to_string(port)};
            if (*stop.mode) program.insert(program.begin(), stop.mode);
            std::unique_ptr<korvo::test::NotifyListener> listener;
            // Made before the child and kept until the end of this round, so that the child finds
            // the socket both at its start and at its stop.
            if (!*stop.mode) listener = std::make_unique<korvo::test::NotifyListener>();
            korvo::test::ChildProcess child("service_host", Args(program));
            WaitForNote(notes_ + "/server", "started " + std::to_string(port));
            // The peers are brought into position after the server has started, since they connect
            // to it.
            auto peers = c.hold(*this, port);
            ::kill(child.Pid(), stop.signo);
            // The proxies' limit is 3 s: the stop ends well within this.
            int code = -1;
            if (!child.WaitFor(30000, code)) {
                ADD_FAILURE() << "the stop did not end";
                ::kill(child.Pid(), SIGKILL);  // lets the peers go
                // Ending the child closes its connections and lets the peers' commands finish.
                // Without that, the destructors of `peers` at the `continue` would wait for them.
                child.WaitFor(30000, code);
                continue;
            }
            EXPECT_EQ(code, 0);
            std::string said;
            // The service has ended, so the peers end too and joining them does not block for
            // long. What they printed is shown if the log line is missing.
            for (auto& peer : peers) said += peer->Join();
            EXPECT_TRUE(Contains(DefaultLog(), c.logHas)) << said << "\n" << DefaultLog();
        }
    }
}

// ---- the memory of sessions ----

// What /proc tells of a process: its resident bytes and its threads.
struct SProcessFigures {
    // A figure stays -1 when the process has no status file or the file has no such line.
    long long residentBytes = -1;
    long long threads = -1;
};

SProcessFigures FiguresOf(int pid) {
    SProcessFigures figures;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        // The number starts after the six characters of "VmRSS:"; std::stoll skips the blanks
        // before it and stops at the unit. The kernel gives KiB, so a line with 2048 kB yields
        // 2097152 bytes.
        if (line.rfind("VmRSS:", 0) == 0) figures.residentBytes = std::stoll(line.substr(6)) * 1024;
        if (line.rfind("Threads:", 0) == 0) figures.threads = std::stoll(line.substr(8));
    }
    return figures;
}

// A suite name of its own for the memory test, on the same fixture, so that it can be selected or
// left out by name.
class SessionMemory : public ServiceStop {};

// Compares the service's resident size after each burst of 200 sessions with the size after the
// first. What the first burst allocates for good is thus no growth, but memory kept for each ended
// session would be.
TEST_F(SessionMemory, TheServiceIsAsLargeAfterFiveBurstsOfSessionsAsAfterTheFirst) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer's shadow of every touched page grows the resident size with it";
#endif
    constexpr int kBursts = 5;
    constexpr int kPeers = 4;  // of 50 sessions each
    // The growth allowed over the first burst, in bytes, no matter how many bursts have followed.
    constexpr long long kFlat = 2 * 1024 * 1024;
    // Under the address sanitizer, freed blocks wait in its quarantine, every
    // block's allocation stack is kept in a store that only grows, and the leak
    // checker keeps records of its own: without them, the service's resident
    // size is what its heap holds, but for the sanitizer's own bookkeeping of
    // the threads that came and went, which grows by up to about 1 MiB a burst
    // of 200 here (a build without the sanitizer stays within 1.2 MiB of its
    // first burst; without the compaction the sanitized service grew by 32 MiB
    // over the four bursts).
#if defined(__SANITIZE_ADDRESS__)
    constexpr long long kSanitizerPerBurst = 1024 * 1024;
#else
    constexpr long long kSanitizerPerBurst = 0;
#endif
    const char* inherited = ::getenv("ASAN_OPTIONS");
    // The value is copied, because the setenv() below may invalidate the text that getenv()
    // returned. Afterwards `inherited` serves only to tell an unset variable from an empty one.
    const std::string saved = inherited ? inherited : "";
    ::setenv("ASAN_OPTIONS",
             (saved + (saved.empty() ? "" : ":") +
              "quarantine_size_mb=0:thread_local_quarantine_size_kb=0:malloc_context_size=0:detect_leaks=0")
                 .c_str(),
             1);
    const std::uint16_t port = FreePort();
    // The child has to start between the change of the variable and its restoring: it takes the
    // environment as it is at this moment, and later children get the inherited value again.
    korvo::test::ChildProcess child("service_host", Args({"-debug", "-port", std::to_string(port)}));
    if (inherited)
        ::setenv("ASAN_OPTIONS", saved.c_str(), 1);
    else
        ::unsetenv("ASAN_OPTIONS");
    WaitForNote(notes_ + "/server", "started " + std::to_string(port));
    std::vector<long long> after;
    long long restThreads = -1;
    for (int burst = 0; burst < kBursts; ++burst) {
        SCOPED_TRACE("burst " + std::to_string(burst + 1));
        // The number of threads at rest is taken once, with the server started and no session
        // opened yet. The later bursts are measured against this same number.
        if (burst == 0) restThreads = FiguresOf(child.Pid()).threads;
        // A file name for each burst: the file of an earlier burst still exists and would send the
        // new peers away at once.
        const std::string stop = root_.Path() + "/stop." + std::to_string(burst);
        std::vector<std::unique_ptr<StopPeer>> peers;
        for (int i = 0; i < kPeers; ++i) peers.push_back(Peer(port, "idle-many", "50", "--stop '" + stop + "'"));
        for (auto& peer : peers) ASSERT_TRUE(peer->WaitReady()) << peer->Join();
        // Creating the empty file tells the peers to close their sessions, all of them after the
        // last peer has reported ready.
        std::ofstream(stop).close();
        for (auto& peer : peers) EXPECT_TRUE(Contains(peer->Join(), "ended 50")) << peer->Join();
        // Every session's thread ends once its client has gone.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (FiguresOf(child.Pid()).threads > restThreads && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // The size is measured only when no session thread is left, since their stacks and buffers
        // would count towards it.
        ASSERT_LE(FiguresOf(child.Pid()).threads, restThreads);
        // The server thread reaps the ended sessions within a second or two;
        // the least size seen while it does is the burst's.
        long long least = FiguresOf(child.Pid()).residentBytes;
        const auto settled = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (std::chrono::steady_clock::now() < settled) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            // The smallest of the readings over 3 s is kept, so that a reading taken before the
            // ended sessions are cleared away does not count as growth.
            least = std::min(least, FiguresOf(child.Pid()).residentBytes);
        }
        after.push_back(least);
    }
    std::string sizes;
    for (const long long bytes : after) sizes += std::to_string(bytes / 1024) + " KiB ";
    // The limit is 2 MiB over the first burst in a plain build. Under the address sanitizer 1 MiB
    // is added for each further burst, so the fifth, with index 4, may be up to 6 MiB larger.
    for (int burst = 1; burst < kBursts; ++burst)
        EXPECT_LE(after[burst], after[0] + kFlat + kSanitizerPerBurst * burst) << sizes;
    ::kill(child.Pid(), SIGINT);
    EXPECT_EQ(Finish(child), 0);
}

// ---- the control handler, called directly ----

class ControlHandler : public ::testing::Test {
protected:
    // These tests call the service's functions in the test process itself, so the settings made
    // here are shared by the whole process and have to be put back by the destructor.
    ControlHandler() {
        InstallServerCertificate(root_.Path());
        svchost::CertSearchPause() = [](std::uint32_t) {};
        gc::TickIntervalMs() = 5;
        impl::diskio::LatencySettings().periodMs = 20;
    }
    ~ControlHandler() override {
        svchost::QcpServerStart() = nullptr;
        svchost::CertSearchPause() = nullptr;
        svchost::BeforeStatusReport() = nullptr;
        // A server still held is released while the fixture is intact, because the deleter from
        // Server() writes to `released_`. This matters when a test fails before its own stop.
        svchost::ReleaseQcpServer(svchost::TakeQcpServer());
        // The collectors run on after a test that ended early, so they are stopped here in any
        // case, before the host root goes away with the members.
        gc::StopGarbageCollector();
        impl::diskio::StopLatencyService();
        ServiceRoleFlags() = SServiceRoleFlags{};
        impl::diskio::LatencySettings().periodMs = 5000;
    }
    // A server that notes its release.
    svchost::QcpServerPtr Server() {
        // The pointer owns a plain number in place of a server, as the code under test only holds
        // and releases it. The deleter refers to this fixture, so the pointer must be gone before
        // the fixture is.
        return svchost::QcpServerPtr(new int(0), [this](int* p) {
            released_ = true;
            delete p;
        });
    }
    static bool CollectorRuns() {
        // The holder is shared with the code that starts and stops the collector, so it is looked
        // at under the collector's own lock.
        std::lock_guard<std::recursive_mutex> guard(gc::GarbageCollectorLock());
        return gc::GarbageCollectorHolder() != nullptr;
    }
    static bool LatencyCollectorRuns() {
        // A copy of the pointer is taken first, so the service cannot vanish between the test for
        // null and the question whether it has started.
        const auto service = impl::diskio::LatencyService();
        return service && service->IsStarted();
    }

    korvo::test::ScopedHostRoot root_;
    // Atomic, because the release may happen on the thread that delivers the stop while the test
    // reads the flag on its own.
    std::atomic<bool> released_{false};
};

TEST_F(ControlHandler, OnlyStopIsAcceptedAndItReleasesWhatTheStartBegan) {
    svchost::QcpServerStart() = [this](std::uint16_t, std::shared_ptr<CWinStoreCertStorage>) { return Server(); };
    svchost::StartServiceBody();
    // StartServiceBody() returns once the service is running, so the state can be checked without
    // a wait. An ASSERT, since the rest makes sense only for a running service.
    ASSERT_EQ(svchost::LastServiceStatus().dwCurrentState, SERVICE_RUNNING);
    EXPECT_EQ(svchost::LastServiceStatus().dwCheckPoint, 1u);
    EXPECT_EQ(svchost::LastServiceStatus().dwControlsAccepted, SERVICE_ACCEPT_STOP);
    EXPECT_EQ(svchost::LastServiceStatus().dwWaitHint, 5000u);
    EXPECT_TRUE(CollectorRuns());
    EXPECT_TRUE(LatencyCollectorRuns());

    // Controls other than stop, even the question for the current state, are refused with an error
    // and must change nothing: the service stays running and keeps its server.
    for (DWORD control : {SERVICE_CONTROL_PAUSE, SERVICE_CONTROL_CONTINUE, SERVICE_CONTROL_INTERROGATE, DWORD{0x80}}) {
        EXPECT_EQ(svchost::ServiceControlHandler(control, 0, nullptr, nullptr), ERROR_CALL_NOT_IMPLEMENTED) << control;
        EXPECT_EQ(svchost::LastServiceStatus().dwCurrentState, SERVICE_RUNNING);
        EXPECT_TRUE(svchost::HasQcpServer());
        EXPECT_FALSE(released_);
    }

    // The handler does the stop before it returns, so the stopped state, the released server and
    // the ended collectors can be checked directly after the call.
    EXPECT_EQ(svchost::ServiceControlHandler(SERVICE_CONTROL_STOP, 0, nullptr, nullptr), NO_ERROR);
    EXPECT_EQ(svchost::LastServiceStatus().dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(svchost::LastServiceStatus().dwWin32ExitCode, 0u);
    EXPECT_TRUE(released_);
    EXPECT_FALSE(svchost::HasQcpServer());
    EXPECT_FALSE(CollectorRuns());
    EXPECT_FALSE(LatencyCollectorRuns());
    // Not only stopped but dropped: the latency service's holder is empty again, as it was before
    // the start.
    EXPECT_EQ(impl::diskio::LatencyService(), nullptr);
}

TEST_F(ControlHandler, WithoutTheLatencyRoleNoLatencyCollectorStarts) {
    svchost::QcpServerStart() = [this](std::uint16_t, std::shared_ptr<CWinStoreCertStorage>) { return Server(); };
    // The flag is read during the start, so it is cleared before StartServiceBody(). The
    // destructor resets the flags to their defaults for the next test.
    ServiceRoleFlags().latencyCollector = false;
    svchost::StartServiceBody();
    ASSERT_EQ(svchost::LastServiceStatus().dwCurrentState, SERVICE_RUNNING);
    EXPECT_EQ(impl::diskio::LatencyService(), nullptr);
    EXPECT_EQ(svchost::ServiceControlHandler(SERVICE_CONTROL_STOP, 0, nullptr, nullptr), NO_ERROR);
}

// The exception of the server's start does not leave StartServiceBody(): it ends in the stopped
// state, and the latency collector must not be left behind.
TEST_F(ControlHandler, AStartThatFailsLeavesNoLatencyCollectorRunning) {
    svchost::QcpServerStart() = [](std::uint16_t, std::shared_ptr<CWinStoreCertStorage>) -> svchost::QcpServerPtr {
        throw std::runtime_error("no port");
    };
    svchost::StartServiceBody();
    EXPECT_EQ(svchost::LastServiceStatus().dwCurrentState, SERVICE_STOPPED);
    EXPECT_FALSE(LatencyCollectorRuns());
}

TEST_F(ControlHandler, StopDuringTheStartLeavesNoServerRunning) {
    svchost::QcpServerStart() = [this](std::uint16_t, std::shared_ptr<CWinStoreCertStorage>) {
        // The stop comes and goes while the server is being started.
        std::thread stop([] { svchost::ServiceControlHandler(SERVICE_CONTROL_STOP, 0, nullptr, nullptr); });
        // The stop is over before the hook returns its server, so the handler finds no server to
        // release. Waiting here also means that the start must hold no lock at this point that the
        // handler needs.
        stop.join();
        EXPECT_EQ(svchost::LastServiceStatus().dwCurrentState, SERVICE_STOPPED);
        return Server();
    };
    svchost::StartServiceBody();
    // The server came into being after the stop, so the start itself has to notice the stop and
    // let go of what it was just given.
    EXPECT_TRUE(released_);
    EXPECT_FALSE(svchost::HasQcpServer());
    EXPECT_FALSE(CollectorRuns());
    EXPECT_FALSE(LatencyCollectorRuns());
    EXPECT_EQ(svchost::LastServiceStatus().dwCurrentState, SERVICE_STOPPED);
}

TEST_F(ControlHandler, AStopAtTheLastMomentOfTheStartIsTheLastWord) {
    svchost::QcpServerStart() = [this](std::uint16_t, std::shared_ptr<CWinStoreCertStorage>) { return Server(); };
    // The stop comes and goes after the start's last look at it, as the start is about to report running.
    svchost::BeforeStatusReport() = [](DWORD state) {
        // The hook is called with the state that is about to be reported. The test strikes at the
        // report of the running state and lets the others pass.
        if (state != SERVICE_RUNNING) return;
        std::thread stop([] { svchost::ServiceControlHandler(SERVICE_CONTROL_STOP, 0, nullptr, nullptr); });
        stop.join();
    };
    svchost::StartServiceBody();
    // The start must not overwrite the stop's state with its own late report, or the service
    // manager would take a stopped service for a running one.
    EXPECT_EQ(svchost::LastServiceStatus().dwCurrentState, SERVICE_STOPPED);
    EXPECT_TRUE(released_);
    EXPECT_FALSE(svchost::HasQcpServer());
    EXPECT_FALSE(CollectorRuns());
    EXPECT_FALSE(LatencyCollectorRuns());
}

// ---- the unit files, read by Python's own reader ----

TEST(UnitFiles, EachRoleIsANotifyServiceOfTheProgram) {
    // The unit files lie in the folder "units" beside this source file.
    const std::string units = (fs::path(__FILE__).parent_path() / "units").string();
    // The script is passed to the shell in double quotes, so it uses single quotes throughout. The
    // reader is strict, so a doubled section or option is an error; it leaves percent signs alone
    // and keeps the case of the option names. Of ExecStart it prints what follows the last slash:
    // the program's name with its arguments.
    const std::string script =
        "import configparser, sys\n"
        "for name in sys.argv[1:]:\n"
        "    unit = configparser.ConfigParser(strict=True, interpolation=None)\n"
        "    unit.optionxform = str\n"
        "    unit.read(name)\n"
        "    s = unit['Service']\n"
        "    print(name.rsplit('/', 1)[1], s['Type'], s['ExecStart'].split('/')[-1], s['KillSignal'])\n";
    // Both units start the same program and differ in the -fsvss switch. The type "notify" fits
    // the READY message, and SIGTERM is the signal that the service tests stop it with.
    EXPECT_EQ(korvo::test::RunTool("python3 -c \"" + script + "\" '" + units + "/KorvoViDuzavivededSvc.service' '" +
                                   units + "/KorvoFilesysVssSvc.service'"),
              "KorvoViDuzavivededSvc.service notify KorvoViDuzavivededSvc SIGTERM\n"
              "KorvoFilesysVssSvc.service notify KorvoViDuzavivededSvc -fsvss SIGTERM\n");
}

// ---- the program itself ----

KORVO_TEST_CHILD(service_host_program) {
    // Replaces the child by the built program, with none of the hooks and short periods of the
    // other children. The process id stays the same, so the test's signals reach the program
    // directly.
    std::vector<std::string> all{std::string(KORVO_BUILD_DIR) + "/KorvoViDuzavivededSvc/program/KorvoViDuzavivededSvc"};
    all.insert(all.end(), args.begin(), args.end());
    // execv() wants pointers to writable characters and a closing null. They refer to the strings
    // in `all`, which is complete and not changed any more.
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(all[0].c_str(), argv.data());
    // Reached only when execv() fails; 99 differs from the 0 and 1 that the test expects.
    return 99;
}

TEST_F(ServiceHost, ProgramRunsItsTestModeRefusesAConsoleServiceStartAndServesInItsDebugMode) {
    korvo::test::ChildProcess test("service_host_program", {"-test", "-log", "C:\\Logs\\svc.log"});
    EXPECT_EQ(Finish(test), 0);
    EXPECT_TRUE(Contains(LogAt("Logs/svc.log"), "Path to the executable module: ")) << LogAt("Logs/svc.log");
    // Without a switch and without a listener there is no service manager to report to, so the
    // program ends with 1.
    korvo::test::ChildProcess service("service_host_program", {"-log", "C:\\Logs\\svc.log"});
    EXPECT_EQ(Finish(service), 1);

    // Installed only now, as neither the test mode nor the refused service start needs a
    // certificate.
    InstallServerCertificate(root_.Path());
    const std::uint16_t port = FreePort();
    korvo::test::ChildProcess debug("service_host_program", {"-debug", "-port", std::to_string(port)});
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The real program writes no notes, so its start is recognised by the port answering.
    while (!Listens(port) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(Listens(port));
    ::kill(debug.Pid(), SIGINT);
    EXPECT_EQ(Finish(debug), 0);
}

}  // namespace
