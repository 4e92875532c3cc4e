/*
 * Runs the client side of the WMI proxy against live child processes, either the real proxy or a
 * fake one that follows a script. A test first links the wanted program into a temporary host
 * tree; then `Call` builds the arguments, `Forward` selects or starts the instance for that caller
 * and waits, and `Arg` reads fields of the answer. The program has to be linked before the first
 * selection, because selecting an instance is what starts the process. Client settings, the set of
 * instances and two environment variables are shared by the whole test process, so the fixture
 * sets them before each test and puts them back after it.
 */
#include "KorvoViDuzavivededSvc/wmiproxy/proxy_instance.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Basekit/crypto/xor/xor_cipher.h"
#include "Basekit/logging/memory_receiver.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/xml/xml_holder.h"
#include "KorvoViDuzavivededSvc/wmiproxy/request_ids.h"
#include "Pal/registry/registry_store.h"
#include "tests/support/test_support.h"

namespace {

using korvo::test::WhatOf;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// An empty `part` is found in any text. The table of printed answers relies on that: its rows with
// an empty `logged` expect nothing in particular in the log.
bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Counts overlapping matches, because the search resumes one character after the last hit and not
// after its end: "aa" is found twice in "aaa". An empty `part` would count one more than the
// length of the text.
int Count(const std::string& text, const std::string& part) {
    int n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Encrypts with the shared credential key and converts the result to UTF-8, since `Call` assembles
// its XML as a narrow string and widens it as a whole at the end.
std::string Ciphered(const std::u16string& text) {
    return util::WideToUtf8(cryptlib::CXorCipher(cryptlib::CredentialKey()).Encrypt(text));
}

// A file of the build tree; an absolute path as it is.
std::string Build(const std::string& file) {
    // The name must not be empty, because `front()` reads its first character. The build folder
    // should be an absolute path: the result becomes the target of a symbolic link, and a relative
    // target is resolved from the folder of the link.
    return file.front() == '/' ? file : std::string(KORVO_BUILD_DIR) + "/" + file;
}

// The arguments of one call of a caller; `more` holds further elements.
wrap::CInvokeInputArgs Call(const std::string& process, const std::string& id, const std::string& more = "",
                            const std::string& logName = "HvWmiProxy_test.log") {
    // The pieces are joined without escaping, so a caller passes text that is already valid inside
    // an attribute, such as `a&quot;b.log` for a name with a quotation mark. An empty `id` leaves
    // the identifier element out, which is the form used where a call only selects, finds or
    // closes an instance.
    std::string text = "<InputArguments><Hvi_Host value=\"backup01\"/><Hvi_Process value=\"" + process +
                       "\"/><Hvi_LogName value=\"" + logName + "\"/><Hvi_AuthDomain value=\"" + Ciphered(u"CORP") +
                       "\"/><Hvi_AuthUser value=\"" + Ciphered(u"operator") + "\"/><Hvi_AuthPassword value=\"" +
                       Ciphered(u"secret") + "\"/>";
    if (!id.empty()) text += "<Hvi_RequestId value=\"" + id + "\"/>";
    return wrap::CInvokeInputArgs(util::Utf8ToWide(text + more + "</InputArguments>"));
}

// Returns a marker for a missing argument, so that a failed expectation can tell an absent field
// from one that is present and empty.
std::string Arg(const wrap::CInvokeOutputArgsBuilder& out, const std::string& name) {
    return out.HasArgument(name) ? util::WideToUtf8(out.GetWString(name)) : "<absent>";
}

// Gives each test its own host tree, short client timings and an environment for the fake proxy.
// The helpers come in two kinds: `Forward` and `Search` go through instance selection as a real
// caller does, while `ForwardOn` works on an instance the test already holds.
class ProxyClient : public ::testing::Test {
protected:
    // The settings are copied in the initialiser list, before the body changes them, so the
    // destructor can restore what was there before the test.
    ProxyClient() : saved_(wmiproxy::ClientSettings()) {
        auto& s = wmiproxy::ClientSettings();
        // Many expectations are computed from this slice of 100 ms. A time-out of 0 or 100 ms ends
        // within the first slice, one of 300 ms does not, and a dead proxy is noticed at the check
        // that follows a slice.
        s.waitSliceMs = 100;
        // The scripted answer delays of the fetch tests are chosen well above this wait, so that
        // the receiver thread has already given way to the waiting caller when the answer comes.
        s.threadWaitMs = 50;
        // Bounds one exchange with a proxy that hangs. Tests that need the hang to outlast
        // something else raise it, for example to 120000.
        s.exchangeDeadlineMs = 5000;
        // The path is a Windows one, while the folders are created below the root of the host
        // tree: `C:\Svc` is `C/Svc` there, and `C:\Logs` is `C/Logs`.
        s.programFolder = u"C:\\Svc";
        std::filesystem::create_directories(root_.Path() + "/C/Svc");
        std::filesystem::create_directories(root_.Path() + "/C/Logs");
        std::string error;
        // The log folder reaches the client through the registry. Its backslashes are escaped
        // twice, once for C++ and once for the registry text, so the stored value is `C:\Logs`,
        // the folder `ProxyLog` reads from.
        EXPECT_EQ(pal::registry::ImportRegText("Windows Registry Editor Version 5.00\r\n\r\n"
                                               "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvo\\Korvo Lumeris]\r\n"
                                               "\"LogDirectory\"=\"C:\\\\Logs\"\r\n",
                                               &error),
                  0)
            << error;
        ::setenv("KORVO_FAKEPROXY_SCRIPT", Script().c_str(), 1);
        ::setenv("KORVO_FAKEPROXY_RECORD", Recorded().c_str(), 1);
    }
    // The instances are stopped first, while the settings of the test still apply and the host
    // tree still exists. Opening afterwards lifts the refusal that `CloseProxyInstances` leaves
    // behind, as otherwise the next test could start no proxy.
    ~ProxyClient() override {
        wmiproxy::StopAllProxyInstances();
        wmiproxy::OpenProxyInstances();
        wmiproxy::ClientSettings() = saved_;
        ::unsetenv("KORVO_FAKEPROXY_SCRIPT");
        ::unsetenv("KORVO_FAKEPROXY_RECORD");
    }

    // The program the instances start: the real proxy or the stand-in.
    void UseProgram(const std::string& built, const std::string& folder = "C/Svc") {
        // Creating a link that already exists throws, so a test can install one program per
        // folder. The link carries the file name the client looks for, whichever program it points
        // to.
        std::filesystem::create_directories(root_.Path() + "/" + folder);
        std::filesystem::create_symlink(Build(built), root_.Path() + "/" + folder + "/KorvoHvWmiProxy.exe");
    }
    void UseRealProxy() { UseProgram("KorvoHvWmiProxy/program/KorvoHvWmiProxy"); }
    // Each script line names a command, a behaviour and, for delays, the milliseconds: "Slow
    // answer 400" answers Slow after 400 ms. A command without a line is answered with success,
    // which is why tests use names such as Quick without scripting them.
    void UseFakeProxy(const std::string& script = "") {
        UseProgram("tools/fakeproxy/korvo_fakeproxy");
        std::ofstream(Script()) << script;
    }
    std::string Script() const { return root_.Path() + "/fake-script.txt"; }
    std::string Recorded() const { return root_.Path() + "/fake-record.txt"; }
    // The commands the stand-in received, "<name> <id>" each.
    std::vector<std::string> Received() const {
        // A record file that does not exist yet gives an empty list, so tests can poll this before
        // the proxy has received anything. Control commands have no identifier, and their lines
        // therefore end in a blank, as in "ProxyProcess_Terminate ".
        std::vector<std::string> lines;
        std::ifstream in(Recorded());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // Leaves out the commands the client sends on its own account, whose number depends on timing.
    // `rfind` with position 0 matches only at the start of the line.
    std::vector<std::string> ReceivedExceptControl() const {
        std::vector<std::string> lines;
        for (const auto& line : Received())
            if (line.rfind("ProxyProcess_", 0) != 0) lines.push_back(line);
        return lines;
    }
    // Reads the log as it stands at this moment; a file that is missing gives an empty string, so
    // the expectation fails with empty text instead of an exception.
    std::string ProxyLog(const std::string& name = "HvWmiProxy_test.log") const {
        std::ifstream in(root_.Path() + "/C/Logs/" + name);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // The selection comes first and may start a process, replace a dead one or throw, for example
    // for a bad log name. Errors met while waiting come back as fields of the answer, so a test
    // expects either an exception through `WhatOf` or a state in the result.
    static wrap::CInvokeOutputArgsBuilder Forward(const std::u16string& name, const wrap::CInvokeInputArgs& input) {
        wrap::CInvokeOutputArgsBuilder out;
        wmiproxy::GetProxyInstanceForCall(input)->ForwardAndWait(name, input, out);
        return out;
    }
    // On the instance itself: no selection, whose liveness exchange would wait
    // for a running send.
    static wrap::CInvokeOutputArgsBuilder ForwardOn(const wmiproxy::proxy_instance_ptr& instance,
                                                    const std::u16string& name, const wrap::CInvokeInputArgs& input) {
        wrap::CInvokeOutputArgsBuilder out;
        instance->ForwardAndWait(name, input, out);
        return out;
    }
    // Selection happens before the search here too. If the proxy of the caller has died, the
    // search therefore runs on its replacement, which knows none of the earlier requests.
    static wrap::CInvokeOutputArgsBuilder Search(const wrap::CInvokeInputArgs& input) {
        wrap::CInvokeOutputArgsBuilder out;
        wmiproxy::GetProxyInstanceForCall(input)->SearchRequestResult(input, out);
        return out;
    }

    // Holds the directory tree that plays the part of drive C. It is released after the destructor
    // body has run, hence after the proxies started from it were stopped.
    korvo::test::ScopedHostRoot root_;
    wmiproxy::SWmiProxyClientSettings saved_;
};

// ---- against the real proxy ----

TEST_F(ProxyClient, CallsOfTwoProcessesGetTwoProxiesAndACallerKeepsItsOwn) {
    // A command the real proxy does not know is enough for a full round trip: its failed answer
    // carries the identifier and names the method, which shows that the request reached the proxy
    // and came back.
    UseRealProxy();
    const auto first = Forward(u"HviNoSuchCommand", Call("1", "0000000000000011"));
    EXPECT_EQ(Arg(first, "Hvi_State"), "ProcessingFailed");
    EXPECT_EQ(Arg(first, "Hvi_RequestId"), "0000000000000011");
    EXPECT_TRUE(
        Contains(Arg(first, "Hvi_Exception"), "Failed to process undefined [WmiProxy]::HviNoSuchCommand method"))
        << Arg(first, "Hvi_Exception");

    // No identifier is given, since these calls only select. Caller 1 already has an instance from
    // the call above, and caller 2 gets its first one here.
    const auto one = wmiproxy::GetProxyInstanceForCall(Call("1", ""));
    const auto two = wmiproxy::GetProxyInstanceForCall(Call("2", ""));
    EXPECT_NE(one->ProcessId(), two->ProcessId());
    EXPECT_NE(one->InstanceId(), two->InstanceId());
    // Compares the pointers, so it proves that the very same object is reused and not just an
    // equal one.
    EXPECT_EQ(wmiproxy::GetProxyInstanceForCall(Call("1", "")), one);
    EXPECT_EQ(Arg(Forward(u"HviOther", Call("2", "0000000000000012")), "Hvi_State"), "ProcessingFailed");

    // The proxy's log shows the instance and the command.
    const std::string log = ProxyLog();
    // The instance is labelled by host and caller process, here `backup01` and `1`. The same pair
    // is what separates one caller from another in the selection.
    EXPECT_TRUE(Contains(log, "initialized for backup01:[1]")) << log;
    EXPECT_TRUE(Contains(log, "HviNoSuchCommand")) << log;
}

TEST_F(ProxyClient, ACachedCallStartsTheCachedProxyAndNotTheCallersOwn) {
    UseRealProxy();
    // The capture has to begin before the call, because the messages about starting the process
    // are written while the instance is being selected.
    logging::scoped_log_capture_t capture;
    const auto out = Forward(u"HviNoSuchCommand", Call("1", "0000000000000021", "<Hvi_CacheRequest value=\"true\"/>"));
    EXPECT_EQ(Arg(out, "Hvi_State"), "ProcessingFailed");
    const std::string text = capture.text();
    EXPECT_TRUE(Contains(text, "[WmiProxy] Starting new instance of WmiProxyCached")) << text;
    EXPECT_TRUE(Contains(text, "--pipename \"korvo_KorvoHvWmiProxyCached_{")) << text;
    EXPECT_TRUE(Contains(text, "HvWmiProxyCaching.log\" --cachedmode ")) << text;
    EXPECT_TRUE(Contains(ProxyLog("HvWmiProxyCaching.log"), "HviNoSuchCommand"));
    // The same caller without the cache flag has no instance: the cached call was keyed to the
    // shared proxy and left nothing under the caller's own name.
    EXPECT_EQ(wmiproxy::FindProxyInstance(Call("1", "")), nullptr);
    // The same cached instance serves the next cached call of anyone.
    const auto cached = wmiproxy::GetCachedProxyInstance();
    // Another caller and another spelling of the flag still lead to the shared instance, so the
    // value is compared without regard to case.
    EXPECT_EQ(wmiproxy::GetProxyInstanceForCall(Call("7", "", "<Hvi_CacheRequest value=\"TRUE\"/>")), cached);
}

TEST_F(ProxyClient, TheCachedInstanceKeepsFinishedAnswersNoLongerThanTheIdleLimit) {
    UseFakeProxy();
    // The limit is in nanoseconds; this is 200 ms, below the sleep of 300 ms further down.
    wmiproxy::ClientSettings().idleLimitNs = 200'000'000;
    const std::string cached = "<Hvi_CacheRequest value=\"true\"/>";
    EXPECT_EQ(Arg(Forward(u"Quick", Call("1", "0000000000000025", cached)), "Hvi_State"), "Succeeded");
    EXPECT_EQ(Arg(Forward(u"Quick", Call("2", "0000000000000026", cached)), "Hvi_State"), "Succeeded");
    const auto instance = wmiproxy::GetCachedProxyInstance();
    EXPECT_EQ(instance->Requests()->Sizes().finished, 2u);
    // Both finished answers are now about 300 ms old and past the limit of 200 ms. The next call
    // drops them and adds its own, so the count goes from 2 to 1 and not to 3.
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(Arg(Forward(u"Quick", Call("3", "0000000000000027", cached)), "Hvi_State"), "Succeeded");
    EXPECT_EQ(instance->Requests()->Sizes().finished, 1u);
    EXPECT_EQ(Arg(Search(Call("1", "0000000000000025", cached)), "NotFound"), "true");
    EXPECT_EQ(Arg(Search(Call("3", "0000000000000027", cached)), "Command"), "Quick");
}

TEST_F(ProxyClient, WithoutTheProgramBesideTheServiceItStartsFromX64) {
    // The service folder itself exists but holds no program, so the start can only succeed from
    // the subfolder.
    UseProgram("KorvoHvWmiProxy/program/KorvoHvWmiProxy", "C/Svc/x64");
    EXPECT_EQ(Arg(Forward(u"HviNoSuchCommand", Call("1", "0000000000000031")), "Hvi_State"), "ProcessingFailed");
}

// The debug point throws in the caller after the request has been handed over, so the exception
// does not take the request back. The test therefore checks both ends: the error text here and the
// command in the record of the fake proxy.
TEST_F(ProxyClient, DebugPointThreeFailsTheCallButTheRequestIsStillSent) {
    UseFakeProxy();
    const std::string point3 = "<Point value=\"3\"/>";
    EXPECT_EQ(WhatOf([&] { Forward(u"HviDebugProduceException", Call("1", "0000000000000041", point3)); }),
              "Debug.Exception: Exception generated at <point: 3>");
    // The call has thrown without waiting for the send, so the record is polled for up to 200
    // times 10 ms, that is 2 seconds.
    for (int i = 0; i < 200 && ReceivedExceptControl().empty(); ++i) std::this_thread::sleep_for(milliseconds(10));
    EXPECT_EQ(ReceivedExceptControl(), std::vector<std::string>{"HviDebugProduceException 0000000000000041"});
    // Without digits the call fails with the reader's error.
    EXPECT_TRUE(Contains(
        WhatOf([&] { Forward(u"HviDebugProduceException", Call("1", "0000000000000042", "<Point value=\"x\"/>")); }),
        "Point"));
}

// ---- dead, hung and slow proxies ----

TEST_F(ProxyClient, AProxyKilledDuringACallEndsItAndTheNextCallGetsANewInstance) {
    // A silent command is accepted and not answered. No time-out is given either, so the death of
    // the process is what has to end this call.
    UseFakeProxy("Long silent\n");
    const auto instance = wmiproxy::GetProxyInstanceForCall(Call("1", ""));
    const std::u16string firstId = instance->InstanceId();
    // The process id is copied into the thread. The pause of 300 ms lets the call below send its
    // request and start waiting before the kill.
    std::thread killer([pid = instance->ProcessId()] {
        std::this_thread::sleep_for(milliseconds(300));
        ::kill(static_cast<pid_t>(pid), SIGKILL);
    });
    const auto start = steady_clock::now();
    const auto out = Forward(u"Long", Call("1", "0000000000000051"));
    const auto took = steady_clock::now() - start;
    killer.join();
    EXPECT_EQ(Arg(out, "Hvi_State"), "ProcessingFailed");
    EXPECT_EQ(Arg(out, "Hvi_Exception"),
              "Failed to process request <id: 0000000000000051>: WmiProxy process terminated unexpectedly");
    // This failure is produced on the client side and carries no identifier field, unlike an
    // answer that came from the proxy.
    EXPECT_EQ(Arg(out, "Hvi_RequestId"), "<absent>");
    // The bound is 1600 ms: 300 until the kill, three slices of 100 for the client to notice it,
    // and a second of slack for a busy machine.
    EXPECT_LT(took, milliseconds(300 + 3 * 100 + 1000));
    // The identifier is read as hexadecimal, so "0000000000000051" is looked up as 0x51. A call
    // that failed must not leave its request in the table, or the identifier would stay occupied.
    EXPECT_EQ(instance->Requests()->Find(0x51), nullptr);

    logging::scoped_log_capture_t capture;
    // The dead instance is discovered at the next selection, not at the moment of the kill, which
    // is why the log capture starts just above.
    const auto next = wmiproxy::GetProxyInstanceForCall(Call("1", ""));
    EXPECT_NE(next->InstanceId(), firstId);
    EXPECT_TRUE(Contains(capture.text(), "[WmiProxy] Service created for backup01:[1] is dead, and will be restarted"))
        << capture.text();
}

// Zero is a real limit and not a way to say "wait for ever". The time-out is checked when a slice
// ends, so the call lasts about one slice of 100 ms.
TEST_F(ProxyClient, ACallWithATimeOutOfZeroFailsAfterTheFirstSlice) {
    UseFakeProxy("Long silent\n");
    logging::scoped_log_capture_t capture;
    const auto out = Forward(u"Long", Call("1", "0000000000000061", "<Hvi_TimeoutMs value=\"0\"/>"));
    EXPECT_EQ(Arg(out, "Hvi_State"), "ProcessingFailed");
    EXPECT_EQ(Arg(out, "Hvi_Exception"),
              "Failed to process request <id: 0000000000000061>: Timeout <value: 0 ms> exceeded");
    EXPECT_TRUE(Contains(capture.text(),
                         "[WmiProxy:backup01] Timeout while processing request 'Long' <id: "
                         "0000000000000061["))
        << capture.text();
    EXPECT_TRUE(Contains(capture.text(), "], timeoutMs: 0>")) << capture.text();
}

// Ends the process if it still runs after `limit`: a test of a fault that
// would otherwise wait for it for ever fails instead.
class CProcessWatch {
public:
    // The process is opened by id while it is still running, with the right to wait for it and to
    // end it. The handle then stays usable after the process has ended, whatever becomes of its
    // id.
    CProcessWatch(std::uint32_t pid, milliseconds limit)
        : process_(OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid)) {
        // The thread is started in the body, once the handle is set, because it waits on that
        // handle straight away.
        watcher_ = std::thread([this, limit] {
            if (WaitForSingleObject(process_, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0)
                TerminateProcess(process_, 9);
        });
    }
    // The order matters. Ending the process first wakes the watcher from its wait instead of
    // letting it run to its limit; the join comes next, and the handle is closed last because the
    // watcher uses it until then.
    ~CProcessWatch() {
        TerminateProcess(process_, 9);
        watcher_.join();
        CloseHandle(process_);
    }
    // Ended, or ending: the kill of a process is asynchronous.
    bool Ended() const { return WaitForSingleObject(process_, 2000) == WAIT_OBJECT_0; }

private:
    // Owned by this object and used by two threads: the watcher waits on it while the test may
    // call `Ended`.
    HANDLE process_;
    std::thread watcher_;
};

// Three parties run at once: a call stuck in a hung send, a selection by the same caller that has
// to wait for the deadline, and calls by another caller that must not be held up by either.
TEST_F(ProxyClient, AHungProxyIsFoundDeadWithinTheDeadlineWhileOtherCallersProceed) {
    UseFakeProxy("Stuck hang\n");
    auto& s = wmiproxy::ClientSettings();
    s.exchangeDeadlineMs = 5000;
    // This is one hour in nanoseconds. With no idle sweep in the way, the end of the hung proxy
    // can be put down to the liveness exchange.
    s.sweepPeriodNs = 3'600'000'000'000ull;  // no sweep of its own
    // Caller 1 waits for an answer of its hung proxy.
    auto stuck = wmiproxy::GetProxyInstanceForCall(Call("1", ""));
    // The limit of 30 seconds is well above the deadline of 5 seconds, so the watch does not step
    // in when the client works as expected.
    const CProcessWatch watch(stuck->ProcessId(), milliseconds(30000));
    wrap::CInvokeOutputArgsBuilder stuckOut;
    std::thread caller([&] { stuckOut = Forward(u"Stuck", Call("1", "0000000000000071")); });
    // Gives the first call time to get into the hung send, so that the selection below meets an
    // instance that is already blocked.
    std::this_thread::sleep_for(milliseconds(200));
    // Its next selection waits for the liveness exchange of the hung proxy, and
    // gets a new instance after the deadline.
    std::atomic<bool> reselected{false};
    std::thread selection([&] {
        const auto next = wmiproxy::GetProxyInstanceForCall(Call("1", ""));
        EXPECT_NE(next->InstanceId(), stuck->InstanceId());
        reselected = true;
    });
    std::this_thread::sleep_for(milliseconds(200));
    // Another caller's selections and calls go on meanwhile.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Arg(Forward(u"Quick", Call("2", "000000000000007" + std::to_string(i + 2))), "Hvi_State"),
                  "Succeeded");
    // Checked before the joins, while the 5 second deadline should still be running. Had the other
    // caller been blocked behind the selection, its three calls would have finished only after the
    // flag was set.
    EXPECT_FALSE(reselected.load()) << "the other caller waited for the hung proxy";
    selection.join();
    caller.join();
    EXPECT_EQ(Arg(stuckOut, "Hvi_Exception"),
              "Failed to process request <id: 0000000000000071>: WmiProxy process terminated unexpectedly");
    EXPECT_TRUE(watch.Ended());
}

// Runs one scenario for three ways of ending an instance: the close notification, the idle sweep
// and the stop of the service. In each, the stop has to wait for a hung proxy while a second
// caller goes on working.
TEST_F(ProxyClient, AHungProxyIsEndedWithinTheDeadlineOfItsStopWhileOtherCallersGoOn) {
    UseFakeProxy("Stuck hang\n");
    auto& s = wmiproxy::ClientSettings();
    s.exchangeDeadlineMs = 5000;
    s.sweepPeriodNs = 3'600'000'000'000ull;  // sweeps only where the case asks for one
    s.pacePeriodNs = 10'000'000;             // the stop's join of the idle terminator is short
    // The lambdas capture nothing, which lets them convert to plain function pointers. The sweep
    // and stop cases ignore the caller name, because they act on more than one caller.
    const struct {
        const char* what;
        void (*stop)(const std::string& process);
    } cases[] = {
        {"close", [](const std::string& process) { wmiproxy::NotifyProcessClose(Call(process, "")); }},
        {"sweep",
         [](const std::string&) {
             // With a limit of one nanosecond the instance counts as idle at the sweep requested
             // on the next line.
             wmiproxy::ClientSettings().idleLimitNs = 1;
             wmiproxy::StopIdleProxyInstances();
         }},
        {"stop", [](const std::string&) { wmiproxy::StopAllProxyInstances(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Set back to 300 seconds for every case, since the sweep case lowers it and would
        // otherwise affect the case after it.
        s.idleLimitNs = 300'000'000'000ull;
        const std::string hung = std::string("hung-") + c.what;
        // Only the process id leaves the block below. The instance pointer is given up at its end,
        // so that the test itself does not keep the instance alive when the stop runs.
        std::uint32_t pid = 0;
        {
            // The call gives up after its first slice; the send to the hung proxy goes on.
            const auto instance = wmiproxy::GetProxyInstanceForCall(Call(hung, ""));
            pid = instance->ProcessId();
            // A time-out of zero returns control after one slice although the send still hangs.
            // That leaves the instance without a waiting caller but with a blocked exchange, the
            // state the stop has to cope with.
            EXPECT_EQ(Arg(ForwardOn(instance, u"Stuck", Call(hung, "0000000000000081", "<Hvi_TimeoutMs value=\"0\"/>")),
                          "Hvi_State"),
                      "ProcessingFailed");
        }
        const CProcessWatch watch(pid, milliseconds(20000));
        std::atomic<bool> stopped{false};
        // The stop blocks until the hung process is gone, so it needs a thread of its own while
        // the other caller is tested.
        std::thread stopper([&] {
            c.stop(hung);
            stopped = true;
        });
        std::this_thread::sleep_for(milliseconds(100));
        const std::string other = std::string("other-") + c.what;
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(Arg(Forward(u"Quick", Call(other, "000000000000008" + std::to_string(i + 2))), "Hvi_State"),
                      "Succeeded");
        // Read before the join: the stop must still be busy with the hung proxy when the other
        // caller has finished its three calls.
        EXPECT_FALSE(stopped.load()) << "the other caller waited for the stop of the hung proxy";
        stopper.join();
        // The stop ended with the hung process.
        EXPECT_TRUE(watch.Ended());
        EXPECT_EQ(wmiproxy::FindProxyInstance(Call(hung, "")), nullptr);
    }
}

TEST_F(ProxyClient, TheServiceStopEndsWaitingCallsAndStopsTheProxiesTogether) {
    // The proxies take calls and never answer them, and hang at their terminate command.
    UseFakeProxy("Long silent\nProxyProcess_Terminate hang\n");
    auto& s = wmiproxy::ClientSettings();
    // The deadline of an exchange is ten times the limit of the stop, 20 seconds against 2, so
    // waiting out a hanging terminate command would take far longer than the limit allows.
    s.exchangeDeadlineMs = 20000;
    s.stopLimitMs = 2000;
    constexpr int kProxies = 16;
    // Sized in advance, so each thread writes to its own element and the vector is not reallocated
    // while they run.
    std::vector<wrap::CInvokeOutputArgsBuilder> outs(kProxies);
    std::vector<std::thread> callers;
    for (int i = 0; i < kProxies; ++i)
        callers.emplace_back([&, i] {
            // A time-out only so that a call left waiting ends the test.
            outs[i] = Forward(
                u"Long", Call("stop-" + std::to_string(i), "0000000000000099", "<Hvi_TimeoutMs value=\"10000\"/>"));
        });
    // Waits up to 30 seconds until each proxy has received its call. The callers share one
    // identifier without conflict, because each of them has an instance of its own.
    for (int i = 0; i < 3000 && ReceivedExceptControl().size() < kProxies; ++i)
        std::this_thread::sleep_for(milliseconds(10));
    ASSERT_EQ(ReceivedExceptControl().size(), static_cast<std::size_t>(kProxies));
    // The handles are opened before the stop, as the instances can no longer be looked up
    // afterwards. A handle can still be waited on once its process has ended.
    std::vector<HANDLE> processes;
    for (int i = 0; i < kProxies; ++i)
        processes.push_back(OpenProcess(
            SYNCHRONIZE, FALSE, wmiproxy::FindProxyInstance(Call("stop-" + std::to_string(i), ""))->ProcessId()));
    // When the first proxy is ended, every proxy has got its terminate command.
    int terminatesAtFirstEnd = -1;
    // Polls the processes every 5 ms and, at the first one that has ended, counts the terminate
    // commands recorded so far. Stopping the proxies one after another would give a count below 16
    // at that moment.
    std::thread watcher([&] {
        for (int round = 0; round < 6000; ++round) {
            for (HANDLE process : processes) {
                if (WaitForSingleObject(process, 0) == WAIT_OBJECT_0) {
                    terminatesAtFirstEnd = 0;
                    // The comparison adds 0 or 1 for each line. The blank at the end belongs to
                    // the text, as the command has no identifier after it.
                    for (const auto& line : Received()) terminatesAtFirstEnd += line == "ProxyProcess_Terminate ";
                    return;
                }
            }
            std::this_thread::sleep_for(milliseconds(5));
        }
    });
    wmiproxy::StopAllProxyInstances();
    // Returned: every process has ended (or is ending: a kill is asynchronous), and every waiting call with an
    // error.
    for (HANDLE process : processes) EXPECT_EQ(WaitForSingleObject(process, 2000), WAIT_OBJECT_0);
    // The count is a plain integer written by the watcher, so it may be read only after this join.
    watcher.join();
    EXPECT_EQ(terminatesAtFirstEnd, kProxies);
    for (auto& t : callers) t.join();
    // The message names the stop. A call that had run into its own time-out of 10 seconds would
    // report the time-out instead.
    for (const auto& out : outs)
        EXPECT_EQ(Arg(out, "Hvi_Exception"),
                  "Failed to process request <id: 0000000000000099>: WmiProxy instance was stopped");
    for (HANDLE process : processes) CloseHandle(process);
}

TEST_F(ProxyClient, TheServiceStopEndsAStartUnderWayAndNoInstanceStartsUntilTheNextStart) {
    // The proxy never answers its initialisation: its start holds the instance lock until the deadline.
    UseFakeProxy("ProxyProcess_Initialize hang\n");
    auto& s = wmiproxy::ClientSettings();
    // Two minutes, against the 60 seconds granted to the stop below: a stop that waited for the
    // hung start could not pass.
    s.exchangeDeadlineMs = 120000;
    std::string failure;
    // The exception is caught on the thread that runs the call, since one leaving a thread
    // function would end the test process. The text may be read once the thread has been joined.
    std::thread caller([&] { failure = WhatOf([] { Forward(u"Quick", Call("starting", "0000000000000001")); }); });
    for (int i = 0; i < 3000 && Received().empty(); ++i) std::this_thread::sleep_for(milliseconds(10));
    // Proves that the start is really under way: the proxy has received its first command and
    // nothing after it.
    ASSERT_EQ(Received(), std::vector<std::string>{"ProxyProcess_Initialize "});
    // Run asynchronously so that the wait for it can be limited. `get` below passes on an
    // exception the stop may have thrown.
    auto stop = std::async(std::launch::async, [] { wmiproxy::CloseProxyInstances(); });
    // Long before the deadline of the hung exchange.
    EXPECT_EQ(stop.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the stop waited for the start";
    stop.get();
    caller.join();
    EXPECT_FALSE(failure.empty()) << "the start under way failed";
    // Empties the script, so that proxies started later answer their initialisation.
    std::ofstream(Script()) << "";
    const std::string refused = "The service is stopping: no WMI proxy instance is started";
    // After the close, the private and the shared instance are refused with the same message, and
    // the refusal lasts until the instances are opened again.
    EXPECT_EQ(WhatOf([] { Forward(u"Quick", Call("later", "0000000000000002")); }), refused);
    EXPECT_EQ(WhatOf([] { wmiproxy::GetCachedProxyInstance(); }), refused);
    // The next start of the service.
    wmiproxy::OpenProxyInstances();
    EXPECT_EQ(Arg(Forward(u"Quick", Call("later", "0000000000000003")), "Hvi_State"), "Succeeded");
}

// The linked program exits without creating its pipe. The start has to notice the ended process
// rather than go on waiting for the pipe.
TEST_F(ProxyClient, AProgramThatEndsAtOnceFailsItsStartAtOnce) {
    UseProgram("/bin/true");
    const std::uint64_t saved = wrap::COutOfProcTool::PipeOpenTimeoutMs();
    // The accessor returns a reference to a setting of the whole process, so the old value is kept
    // and written back. One minute makes it clear that the expected error does not come from this
    // time-out.
    wrap::COutOfProcTool::PipeOpenTimeoutMs() = 60000;
    const std::string what = WhatOf([] { wmiproxy::GetProxyInstanceForCall(Call("1", "")); });
    wrap::COutOfProcTool::PipeOpenTimeoutMs() = saved;
    EXPECT_TRUE(Contains(what, "The process that was to create the pipe has ended.")) << what;
    // A start that failed leaves no entry behind, so a later call of this caller can try again.
    EXPECT_EQ(wmiproxy::FindProxyInstance(Call("1", "")), nullptr);
}

// ---- the sender and the receiver, with the stand-in ----

TEST_F(ProxyClient, QueuedRequestsAreSentLowestIdentifierFirst) {
    // The confirmation of Block takes 400 ms, and during that time the requests that follow pile
    // up in the queue.
    UseFakeProxy("Block confirm-delay 400\n");
    auto instance = wmiproxy::GetProxyInstanceForCall(Call("1", ""));
    std::vector<std::thread> callers;
    callers.emplace_back([&] { ForwardOn(instance, u"Block", Call("1", "0000000000000001")); });
    // Block must be on its way first. The others then arrive in the order 5, 3, 9 while it is
    // being sent, and leave in the order 3, 5, 9.
    std::this_thread::sleep_for(milliseconds(100));
    for (const char* id : {"0000000000000005", "0000000000000003", "0000000000000009"})
        callers.emplace_back([&, id] { ForwardOn(instance, u"Work", Call("1", id)); });
    for (auto& t : callers) t.join();
    EXPECT_EQ(ReceivedExceptControl(), (std::vector<std::string>{"Block 0000000000000001", "Work 0000000000000003",
                                                                 "Work 0000000000000005", "Work 0000000000000009"}));
}

// A call that finds nobody sending sends its request on its own thread; one
// whose time-out ends within the first wait slice waits for the sender
// thread's send, so that a hung send does not keep it past its time-out.
TEST_F(ProxyClient, ACallSendsItsOwnRequestUnlessItsTimeOutEndsWithinTheFirstSlice) {
    UseFakeProxy("Stuck hang\n");
    auto instance = wmiproxy::GetProxyInstanceForCall(Call("1", ""));
    // The last column is the running total of requests sent on a caller's own thread. With a slice
    // of 100 ms, the calls without a time-out and the one of 300 ms raise it to 1, 2 and 3; the
    // one of 100 ms ends within the slice, goes through the sender thread and leaves it at 3.
    const struct {
        const char* name;
        const char* id;
        const char* more;
        std::uint64_t sentByCallers;
    } kCalls[] = {
        {"Quick", "00000000000000c1", "", 1},
        {"Quick", "00000000000000c2", "", 2},
        {"Quick", "00000000000000c3", "<Hvi_TimeoutMs value=\"300\"/>", 3},
        {"Quick", "00000000000000c4", "<Hvi_TimeoutMs value=\"100\"/>", 3},
    };
    for (const auto& call : kCalls) {
        const auto out = ForwardOn(instance, util::Utf8ToWide(call.name), Call("1", call.id, call.more));
        EXPECT_EQ(Arg(out, "Hvi_State"), "Succeeded") << call.id;
        EXPECT_EQ(instance->SentByCallers(), call.sentByCallers) << call.id;
    }
    // The send of this request hangs, yet the call returns by its time-out, because the sender
    // thread is the one that is stuck. The record below shows that the request did reach the
    // proxy.
    const auto stuck = ForwardOn(instance, u"Stuck", Call("1", "00000000000000c5", "<Hvi_TimeoutMs value=\"0\"/>"));
    EXPECT_EQ(Arg(stuck, "Hvi_Exception"),
              "Failed to process request <id: 00000000000000c5>: Timeout <value: 0 ms> exceeded");
    EXPECT_EQ(ReceivedExceptControl(),
              (std::vector<std::string>{"Quick 00000000000000c1", "Quick 00000000000000c2", "Quick 00000000000000c3",
                                        "Quick 00000000000000c4", "Stuck 00000000000000c5"}));
}

TEST_F(ProxyClient, ARepeatedIdentifierOfARequestInProgressFailsAtOnce) {
    UseFakeProxy("Slow answer 400\n");
    wrap::CInvokeOutputArgsBuilder first;
    std::thread caller([&] { first = Forward(u"Slow", Call("1", "00000000000000a1")); });
    // The first call is answered after 400 ms, so at 100 ms its request is still in progress and
    // the second call meets it.
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(WhatOf([] { Forward(u"Slow", Call("1", "00000000000000a1")); }),
              "Request <id: 00000000000000a1> is already in progress: a request with the same identifier is refused "
              "until it has finished.");
    caller.join();
    EXPECT_EQ(Arg(first, "Hvi_State"), "Succeeded");
    // One entry only: the refusal is made on the client side, before anything is sent.
    EXPECT_EQ(ReceivedExceptControl(), std::vector<std::string>{"Slow 00000000000000a1"});
}

// Sixteen threads each make 20 calls under one identifier. A call may be answered or refused
// because another is in progress; any third outcome is collected and fails the test. It also shows
// that an identifier can be used again once its request has finished.
TEST_F(ProxyClient, SixteenCallersWithOneIdentifierAreAllAnswered) {
    UseFakeProxy("Slow answer 20\n");
    const std::string refused = "Request <id: 00000000000000a2> is already in progress";
    // These counters are atomic and need no lock; the mutex below guards only the list of
    // unexpected outcomes.
    std::atomic<int> answered{0}, failed{0};
    std::vector<std::string> others;
    std::mutex lock;
    std::vector<std::thread> callers;
    for (int t = 0; t < 16; ++t)
        callers.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                try {
                    // A time-out only so that a call left waiting ends the test.
                    const auto out = Forward(u"Slow",
                                             Call("1", "00000000000000a2", "<Hvi_TimeoutMs value=\"10000\"/>"));
                    if (Arg(out, "Hvi_State") == "Succeeded" && Arg(out, "Command") == "Slow") {
                        ++answered;
                        continue;
                    }
                    std::lock_guard<std::mutex> guard(lock);
                    others.push_back(out.Print());
                } catch (const std::exception& e) {
                    if (Contains(e.what(), refused)) {
                        ++failed;
                        continue;
                    }
                    std::lock_guard<std::mutex> guard(lock);
                    others.push_back(e.what());
                }
            }
        });
    for (auto& t : callers) t.join();
    EXPECT_TRUE(others.empty()) << others.front();
    // Answered and refused calls must add up to 320, so no call was lost without an outcome.
    EXPECT_EQ(answered + failed, 16 * 20);
    EXPECT_GT(answered.load(), 0);
    // Every request sent was answered to its caller: none is left behind.
    const auto sizes = wmiproxy::FindProxyInstance(Call("1", ""))->Requests()->Sizes();
    EXPECT_EQ(sizes.queued + sizes.inProgress, 0u);
    // The proxy received exactly as many requests as were answered, hence a refused call did not
    // reach it.
    EXPECT_EQ(static_cast<int>(ReceivedExceptControl().size()), answered.load());
}

// Separates two kinds of failure. When the send fails, the request is completed with the state
// `Failed` and keeps its identifier; when the wait fails, as in the tests above, the state is
// `ProcessingFailed`.
TEST_F(ProxyClient, FailedSendsCompleteTheRequestWithAFailedAnswer) {
    UseFakeProxy("Refuse confirm-failed\n");
    logging::scoped_log_capture_t capture;
    const auto refused = Forward(u"Refuse", Call("1", "00000000000000b1"));
    EXPECT_EQ(Arg(refused, "Hvi_State"), "Failed");
    EXPECT_EQ(Arg(refused, "Hvi_RequestId"), "00000000000000b1");
    EXPECT_EQ(Arg(refused, "Hvi_Exception"),
              "Failed to enqueue request <id: 00000000000000b1> for processing: fake proxy refused the command");
    EXPECT_TRUE(Contains(capture.text(), "Request <id: 00000000000000b1> not found in output command map"))
        << capture.text();

    // This debug point fails the request before it gets to the proxy, so the record at the end
    // lists only the refused one.
    const auto point4 = Forward(u"HviDebugProduceException", Call("1", "00000000000000b2", "<Point value=\"4\"/>"));
    EXPECT_EQ(Arg(point4, "Hvi_State"), "Failed");
    EXPECT_EQ(Arg(point4, "Hvi_Exception"), "Debug.Exception: Exception generated at <point: 4>");
    EXPECT_EQ(ReceivedExceptControl(), std::vector<std::string>{"Refuse 00000000000000b1"});
}

// An answer in the proxy's printed form goes on as that text, the bytes a
// reprint of its document gives; any other is parsed as before, and one that
// cannot be read is refused as before.
TEST_F(ProxyClient, PrintedAnswersGoOnAsTextAndOthersAreReadAsBefore) {
    UseFakeProxy("Unprinted unprinted-answer\nDeep deep-answer\nValueless valueless-state\n");
    logging::scoped_log_capture_t capture;
    // `printed` tells whether the answer is expected to be handed on as text, and `logged` is a
    // part of the log to look for, empty where nothing is required.
    const struct {
        const char* command;
        const char* id;
        const char* state;
        bool printed;
        const char* logged;
    } cases[] = {
        {"Quick", "00000000000000e1", "Succeeded", true, ""},
        {"Unprinted", "00000000000000e2", "Succeeded", false, ""},
        {"Deep", "00000000000000e3", "ProcessingFailed", false,
         "XML error: [Error elements nested deeper than 128 levels.]. Error code: [1]."},
        {"Valueless", "00000000000000e4", "ProcessingFailed", false,
         "Failed to deliver response from wmi proxy service"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // The time-out of 400 ms is there for the last two commands: their answers cannot be
        // delivered to the request, so the wait would not end otherwise.
        const auto out = Forward(util::Utf8ToWide(c.command), Call("1", c.id, "<Hvi_TimeoutMs value=\"400\"/>"));
        EXPECT_EQ(Arg(out, "Hvi_State"), c.state);
        EXPECT_EQ(out.IsPrinted(), c.printed);
        // Whichever way the answer came, printing it must give the same bytes as parsing that text
        // and printing it again.
        EXPECT_EQ(out.Print(), xml::PrintDocument(xml::ParseDocument(out.Print()).get()));
        // The failed answers are made by the client after the time-out and do not echo the
        // command, so these fields are checked for successes only.
        if (std::string(c.state) == "Succeeded") {
            EXPECT_EQ(Arg(out, "Hvi_RequestId"), c.id);
            EXPECT_EQ(Arg(out, "Command"), c.command);
        }
        EXPECT_TRUE(Contains(capture.text(), c.logged)) << capture.text();
    }
}

TEST_F(ProxyClient, AnswersThatFindNoWaitingRequestAreLoggedAndDropped) {
    UseFakeProxy("Late answer 500\nGarbage garbage-response\nNoId no-request-id\nEmptyId empty-request-id\n");
    logging::scoped_log_capture_t capture;
    // The call gives up at about 100 ms and the answer is due at 500 ms, so it arrives when its
    // request is gone.
    const auto late = Forward(u"Late", Call("1", "00000000000000c1", "<Hvi_TimeoutMs value=\"100\"/>"));
    EXPECT_EQ(Arg(late, "Hvi_State"), "ProcessingFailed");
    // The three calls share an identifier without being refused, because each has failed by its
    // time-out before the next begins.
    for (const char* name : {"Garbage", "NoId", "EmptyId"}) {
        const auto out = Forward(util::Utf8ToWide(name),
                                 Call("1", "00000000000000c2", "<Hvi_TimeoutMs value=\"300\"/>"));
        EXPECT_EQ(Arg(out, "Hvi_State"), "ProcessingFailed") << name;
    }
    // The receiver goes on after each of them.
    EXPECT_EQ(Arg(Forward(u"Fine", Call("1", "00000000000000c3")), "Hvi_State"), "Succeeded");
    // Allows up to 2 more seconds for the message about the late answer, since the log is read
    // only once afterwards.
    for (int i = 0; i < 200 && !Contains(capture.text(), "Failed to commit response"); ++i)
        std::this_thread::sleep_for(milliseconds(10));
    const std::string text = capture.text();
    EXPECT_TRUE(Contains(text, "[WmiProxy] Failed to commit response, request <id: 00000000000000c1> not found"))
        << text;
    // The broken reply to "ProxyProcess_GetResponse".
    EXPECT_TRUE(Contains(text, "Failed to receive response from wmi proxy service")) << text;
    // Two commands lead here: NoId, whose answer lacks the field, and Garbage, because a failed
    // fetch also ends as an answer without an identifier. EmptyId has the field and fails in the
    // conversion instead.
    EXPECT_EQ(
        Count(text, "Fatal logic error: Received command doesn't have a 'Hvi_RequestId' field: Result is dropped"), 2)
        << text;
    // The empty identifier.
    EXPECT_TRUE(Contains(text, "Failed to convert {string} to numeric type: Incorrect parameter <value: {empty}>"))
        << text;
    EXPECT_FALSE(Contains(text, "unexpectedly terminated")) << text;
}

// ---- answers fetched by the waiting callers ----

// Answers come later than the receiver thread's wait (50 ms here), so that it
// has left the answer count to a caller that waits alone by then.

TEST_F(ProxyClient, CallersWhoseAnswersComeInTheOtherOrderFetchThemAndEachGetsItsOwn) {
    // The calls start about 100 ms apart, so the answers fall due at roughly 1200, 600 and 1000
    // ms: Second, Third, then First, which is left waiting alone.
    UseFakeProxy("First answer 1200\nSecond answer 500\nThird answer 800\n");
    logging::scoped_log_capture_t capture;
    const auto instance = wmiproxy::GetProxyInstanceForCall(Call("1", ""));
    const struct {
        const char* command;
        const char* id;
    } calls[] = {{"First", "00000000000001a1"}, {"Second", "00000000000001a2"}, {"Third", "00000000000001a3"}};
    std::vector<wrap::CInvokeOutputArgsBuilder> outs(std::size(calls));
    std::vector<std::thread> callers;
    for (std::size_t i = 0; i < std::size(calls); ++i) {
        callers.emplace_back([&, i] {
            // A time-out only so that an answer lost ends the test.
            outs[i] = ForwardOn(instance, util::Utf8ToWide(calls[i].command),
                                Call("1", calls[i].id, "<Hvi_TimeoutMs value=\"10000\"/>"));
        });
        std::this_thread::sleep_for(milliseconds(100));
    }
    for (auto& t : callers) t.join();
    for (std::size_t i = 0; i < std::size(calls); ++i) {
        SCOPED_TRACE(calls[i].command);
        EXPECT_EQ(Arg(outs[i], "Hvi_State"), "Succeeded");
        EXPECT_EQ(Arg(outs[i], "Command"), calls[i].command);
        EXPECT_EQ(Arg(outs[i], "Hvi_RequestId"), calls[i].id);
    }
    // While more than one waits the receiver thread fetches beside them; the
    // last answer came while its caller waited alone, which fetched it.
    EXPECT_GE(instance->FetchedByCallers(), 1u);
    EXPECT_FALSE(Contains(capture.text(), "Failed to commit response")) << capture.text();
    const auto sizes = instance->Requests()->Sizes();
    EXPECT_EQ(sizes.queued + sizes.inProgress, 0u);
    // Finished answers stay in the table until they are committed or age out, and nothing here
    // commits them.
    EXPECT_EQ(sizes.finished, 3u);
}

// A caller that fetches the answer of a call that gave up drops it as the
// receiver thread would, and goes on to fetch its own.
TEST_F(ProxyClient, ACallerThatFetchesTheAnswerOfAGoneCallDropsItAndGetsItsOwn) {
    // Slow starts first and is answered at about 1200 ms. Late starts 100 ms after it, gives up
    // one slice later, and its answer follows at about 700 ms, when Slow is the only caller still
    // waiting.
    UseFakeProxy("Late answer 600\nSlow answer 1200\n");
    logging::scoped_log_capture_t capture;
    const auto instance = wmiproxy::GetProxyInstanceForCall(Call("1", ""));
    wrap::CInvokeOutputArgsBuilder slow;
    std::thread caller([&] {
        slow = ForwardOn(instance, u"Slow", Call("1", "00000000000001b1", "<Hvi_TimeoutMs value=\"10000\"/>"));
    });
    std::this_thread::sleep_for(milliseconds(100));
    // It gives up after its first slice; its answer comes later.
    const auto late = ForwardOn(instance, u"Late", Call("1", "00000000000001b2", "<Hvi_TimeoutMs value=\"100\"/>"));
    EXPECT_EQ(Arg(late, "Hvi_Exception"),
              "Failed to process request <id: 00000000000001b2>: Timeout <value: 100 ms> exceeded");
    caller.join();
    EXPECT_EQ(Arg(slow, "Command"), "Slow");
    EXPECT_EQ(Arg(slow, "Hvi_RequestId"), "00000000000001b1");
    // Two fetches by the same waiting caller: first the answer of Late, which it drops, then its
    // own.
    EXPECT_EQ(instance->FetchedByCallers(), 2u);
    EXPECT_EQ(Count(capture.text(), "[WmiProxy] Failed to commit response, request <id: 00000000000001b2> not found"), 1)
        << capture.text();
}

// The proxy dies between its release of the answer count and the caller's
// fetch: the fetch fails as the receiver's does, and the call ends at its
// next liveness check.
TEST_F(ProxyClient, AProxyThatDiesBeforeTheCallersFetchEndsTheCallAtItsNextSlice) {
    // The proxy announces the answer after 400 ms and dies when asked for it, so the caller is
    // woken for an answer it cannot get.
    UseFakeProxy("Quick answer 400\nProxyProcess_GetResponse die\n");
    logging::scoped_log_capture_t capture;
    const auto instance = wmiproxy::GetProxyInstanceForCall(Call("1", ""));
    const auto out = ForwardOn(instance, u"Quick", Call("1", "00000000000001c1"));
    EXPECT_EQ(Arg(out, "Hvi_Exception"),
              "Failed to process request <id: 00000000000001c1>: WmiProxy process terminated unexpectedly");
    // A fetch that fails is counted as well, so the number shows attempts and not answers
    // received.
    EXPECT_EQ(instance->FetchedByCallers(), 1u);
    const std::string text = capture.text();
    EXPECT_EQ(Count(text, "Failed to receive response from wmi proxy service"), 1) << text;
    EXPECT_EQ(
        Count(text, "Fatal logic error: Received command doesn't have a 'Hvi_RequestId' field: Result is dropped"), 1)
        << text;
    EXPECT_TRUE(Contains(text, "WMIProxy not responding while processing request 'Quick' <id: 00000000000001c1["))
        << text;
}

// The service stops while a caller's fetch hangs on the proxy: the stop ends
// within its limit, and so does the call.
TEST_F(ProxyClient, TheServiceStopEndsACallWhoseFetchHangs) {
    UseFakeProxy("Quick answer 400\nProxyProcess_GetResponse hang\n");
    auto& s = wmiproxy::ClientSettings();
    // With an exchange deadline of two minutes and a stop limit of half a second, the waits of 30
    // seconds below can succeed only if the stop cuts the hanging fetch short.
    s.exchangeDeadlineMs = 120000;
    s.stopLimitMs = 500;
    const auto instance = wmiproxy::GetProxyInstanceForCall(Call("1", ""));
    const CProcessWatch watch(instance->ProcessId(), milliseconds(60000));
    auto call = std::async(std::launch::async,
                           [&] { return ForwardOn(instance, u"Quick", Call("1", "00000000000001d1")); });
    // The counter rises when a fetch begins, not when it returns, so it shows here that the caller
    // is inside the hanging exchange. The wait lasts up to 20 seconds.
    for (int i = 0; i < 2000 && instance->FetchedByCallers() == 0; ++i) std::this_thread::sleep_for(milliseconds(10));
    ASSERT_EQ(instance->FetchedByCallers(), 1u);
    auto stop = std::async(std::launch::async, [] { wmiproxy::StopAllProxyInstances(); });
    // The stop and the call are checked one by one, so a failure tells which of them hung.
    ASSERT_EQ(stop.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the stop did not end";
    ASSERT_EQ(call.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the call did not end";
    EXPECT_EQ(Arg(call.get(), "Hvi_Exception"),
              "Failed to process request <id: 00000000000001d1>: WmiProxy instance was stopped");
    EXPECT_TRUE(watch.Ended());
}

// Callers of one instance at once, their answers in every order: each gets
// its own, and no answer is left behind or fetched twice.
TEST_F(ProxyClient, ABurstOfCallersOnOneInstanceEachGetsItsOwnAnswer) {
    // The three delays differ, so that answers overtake one another while calls from all threads
    // are outstanding.
    UseFakeProxy("A answer 40\nB answer 15\nC answer 0\n");
    logging::scoped_log_capture_t capture;
    const auto instance = wmiproxy::GetProxyInstanceForCall(Call("1", ""));
    constexpr int kThreads = 8, kCalls = 12;
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t)
        callers.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                // Threads and rounds take the commands in rotation: thread 1 in round 1 gives (1 +
                // 1) % 3 = 2, which is C. Neighbouring threads therefore wait for different
                // delays.
                const std::string command(1, static_cast<char>('A' + (t + i) % 3));
                // Sixteen hexadecimal digits and the terminating zero.
                char id[17];
                // Each thread has a block of 0x100 identifiers, more than its 12 calls need, so no
                // two calls share one. Thread 7 in round 11 uses 0x270b.
                std::snprintf(id, sizeof id, "%016x", 0x2000 + t * 0x100 + i);
                const auto out = ForwardOn(instance, util::Utf8ToWide(command),
                                           Call("1", id, "<Hvi_TimeoutMs value=\"20000\"/>"));
                // Adds one if the answer belongs to another command or another request. It is an
                // atomic counter, because the threads report into it together.
                wrong += Arg(out, "Command") != command || Arg(out, "Hvi_RequestId") != id;
            }
        });
    for (auto& t : callers) t.join();
    EXPECT_EQ(wrong.load(), 0);
    const auto sizes = instance->Requests()->Sizes();
    EXPECT_EQ(sizes.queued + sizes.inProgress, 0u);
    // 8 threads with 12 calls each leave 96 finished requests, which also confirms that the
    // identifiers were distinct.
    EXPECT_EQ(sizes.finished, static_cast<std::size_t>(kThreads * kCalls));
    // Every count was fetched once: no fetch found the proxy's queue empty.
    EXPECT_FALSE(Contains(capture.text(), "Empty queue")) << capture.text();
    EXPECT_FALSE(Contains(capture.text(), "Failed to commit response")) << capture.text();
}

// ---- searches, commits and lifetimes ----

TEST_F(ProxyClient, SearchesAnswerFinishedRequestsAndWaitForRunningOnes) {
    UseFakeProxy("Slow answer 400\nBlock confirm-delay 400\n");
    // Finished: the answer at once, until the caller commits it.
    const auto done = Forward(u"Quick", Call("1", "00000000000000d1"));
    // A search does not use the answer up: it returns the same text the call received.
    EXPECT_EQ(Search(Call("1", "00000000000000d1")).Print(), done.Print());
    // In progress: the search waits for the answer.
    wrap::CInvokeOutputArgsBuilder slow;
    std::thread caller([&] { slow = Forward(u"Slow", Call("1", "00000000000000d2")); });
    // After 150 ms Slow has been sent but not answered, so the search finds it in progress and
    // waits for the remaining time.
    std::this_thread::sleep_for(milliseconds(150));
    const auto searched = Search(Call("1", "00000000000000d2"));
    caller.join();
    EXPECT_EQ(Arg(searched, "Command"), "Slow");
    // Queued (the sender is busy with Block) and unknown: not found.
    const auto instance = wmiproxy::GetProxyInstanceForCall(Call("1", ""));
    std::thread blocker([&] { ForwardOn(instance, u"Block", Call("1", "00000000000000d3")); });
    // The delayed confirmation of Block keeps the sender busy for 400 ms. The request started
    // after this pause stays in the queue, where a search does not see it.
    std::this_thread::sleep_for(milliseconds(100));
    std::thread queued([&] { ForwardOn(instance, u"Quick", Call("1", "00000000000000d4")); });
    std::this_thread::sleep_for(milliseconds(100));
    wrap::CInvokeOutputArgsBuilder notYetSent;
    // Asks the instance directly, because a selection would first wait for the running send and
    // the request would have left the queue by then.
    instance->SearchRequestResult(Call("1", "00000000000000d4"), notYetSent);
    EXPECT_EQ(Arg(notYetSent, "NotFound"), "true");
    blocker.join();
    queued.join();
    EXPECT_EQ(Arg(Search(Call("1", "00000000000000ff")), "NotFound"), "true");
    // A committed identifier frees its request.
    const std::string commit =
        "<Hvi_CommitedRequestId__ARRAY><value Val=\"00000000000000d1\"/></Hvi_CommitedRequestId__ARRAY>";
    // The call commits the identifier it searches for and gets no answer, so commits are carried
    // out before the search. The request that was not committed is still found on the next line.
    EXPECT_EQ(Arg(Search(Call("1", "00000000000000d1", commit)), "NotFound"), "true");
    EXPECT_NE(Arg(Search(Call("1", "00000000000000d2")), "NotFound"), "true");
}

TEST_F(ProxyClient, ReorderedCallsOfACallerFindTheirAnswersBySearchAndCommit) {
    UseFakeProxy();
    // As the dispatcher does: identifiers forwarded on the way in, the caller's own back on the way out.
    for (const std::uint64_t firstIndex : {0x0ull, 0x800000ull}) {
        SCOPED_TRACE(firstIndex);
        // Each round has a caller name of its own, `reordered-0` and `reordered-8388608`, and with
        // it a fresh instance. The count of finished requests at the end depends on that.
        const std::string caller = "reordered-" + std::to_string(firstIndex);
        wmiproxy::CWmiProxyRequestIdMap ids(firstIndex);
        // Does a whole call as seen by the caller: the identifiers are translated on the way in,
        // the call goes to a search or a forward by its name, and the caller's own identifier is
        // put back into the answer.
        const auto call = [&](const std::u16string& name, const std::string& id, const std::string& more = "") {
            const auto input = ids.TranslateRequest(name, Call(caller, id, more));
            wrap::CInvokeOutputArgsBuilder out;
            if (name == u"HviSearchRequestResult")
                wmiproxy::GetProxyInstanceForCall(input)->SearchRequestResult(input, out);
            else
                wmiproxy::GetProxyInstanceForCall(input)->ForwardAndWait(name, input, out);
            return wmiproxy::RestoreCallerRequestId(out);
        };
        // Concurrent calls of one caller arrive 5, 3, 6.
        for (const char* id : {"0000000000000005", "0000000000000003", "0000000000000006"}) {
            const auto out = call(u"Quick", id);
            EXPECT_EQ(Arg(out, "Hvi_State"), "Succeeded") << id;
            // Must match although a different identifier may have been sent to the proxy, and
            // although 3 arrives after 5.
            EXPECT_EQ(Arg(out, "Hvi_RequestId"), id);
        }
        for (const char* id : {"0000000000000005", "0000000000000003", "0000000000000006"})
            EXPECT_EQ(Arg(call(u"HviSearchRequestResult", id), "Command"), "Quick") << id;
        const std::string commit =
            "<Hvi_CommitedRequestId__ARRAY><value Val=\"5\"/><value Val=\"3\"/><value "
            "Val=\"6\"/></Hvi_CommitedRequestId__ARRAY>";
        // The commits travel with an ordinary call and are written without leading zeros, which
        // must match the long form. They free 5, 3 and 6, so only request 7 is left as finished.
        EXPECT_EQ(Arg(call(u"Quick", "0000000000000007", commit), "Hvi_State"), "Succeeded");
        const auto instance = wmiproxy::FindProxyInstance(Call(caller, ""));
        ASSERT_NE(instance, nullptr);
        EXPECT_EQ(instance->Requests()->Sizes().finished, 1u);
        EXPECT_EQ(Arg(call(u"HviSearchRequestResult", "0000000000000005"), "NotFound"), "true");
    }
}

TEST_F(ProxyClient, IdleInstancesAreTerminatedAndBusyOnesAreNot) {
    UseFakeProxy("Long silent\n");
    auto& s = wmiproxy::ClientSettings();
    // In milliseconds these are an idle limit of 300, a sweep every 50 and a pace of 20, so the
    // idle instance should go well within the 3 seconds of polling below.
    s.idleLimitNs = 300'000'000;
    s.sweepPeriodNs = 50'000'000;
    s.pacePeriodNs = 20'000'000;
    logging::scoped_log_capture_t capture;
    // Caller 2 waits for an answer that never comes; caller 1 is idle.
    std::thread waiting([&] { Forward(u"Long", Call("2", "00000000000000e1")); });
    (void)wmiproxy::GetProxyInstanceForCall(Call("1", ""));
    std::this_thread::sleep_for(milliseconds(100));
    const auto busy = wmiproxy::FindProxyInstance(Call("2", ""));
    ASSERT_NE(busy, nullptr);
    for (int i = 0; i < 300 && !Contains(capture.text(), "RequestId erase: backup01:1"); ++i)
        std::this_thread::sleep_for(milliseconds(10));
    EXPECT_TRUE(Contains(capture.text(), "RequestId erase: backup01:1")) << capture.text();
    // Longer than the idle limit of 300 ms. The busy instance has had no new call in that time, so
    // only its request in progress keeps it from being swept.
    std::this_thread::sleep_for(milliseconds(500));
    EXPECT_EQ(wmiproxy::FindProxyInstance(Call("2", "")), busy);
    EXPECT_FALSE(Contains(capture.text(), "RequestId erase: backup01:2")) << capture.text();
    ::kill(static_cast<pid_t>(busy->ProcessId()), SIGKILL);
    // The waiting call has no time-out and its command is not answered; the kill just above is
    // what lets this join return.
    waiting.join();
}

TEST_F(ProxyClient, StoppingDuringSweepsReturns) {
    UseFakeProxy();
    auto& s = wmiproxy::ClientSettings();
    // A period of zero makes sweeps due all the time, so that the stop in each round is likely to
    // meet one under way.
    s.sweepPeriodNs = 0;
    s.pacePeriodNs = 1'000'000;
    for (int round = 0; round < 3; ++round) {
        (void)wmiproxy::GetProxyInstanceForCall(Call("1", ""));
        std::this_thread::sleep_for(milliseconds(20));
        wmiproxy::StopAllProxyInstances();
        // A stop removes the instances but does not forbid new ones, so the next round can start
        // its proxy without opening anything.
        EXPECT_EQ(wmiproxy::FindProxyInstance(Call("1", "")), nullptr);
    }
}

TEST_F(ProxyClient, ASearchAfterTheInstanceWasReplacedFindsNothing) {
    UseFakeProxy();
    EXPECT_EQ(Arg(Forward(u"Quick", Call("1", "00000000000000f1")), "Hvi_State"), "Succeeded");
    const auto first = wmiproxy::GetProxyInstanceForCall(Call("1", ""));
    ::kill(static_cast<pid_t>(first->ProcessId()), SIGKILL);
    // Leaves the killed process time to be gone before the next selection checks it.
    std::this_thread::sleep_for(milliseconds(100));
    // The finished answer was held by the old instance and went with it. The selection inside
    // `Search` has already started the replacement, whose table is empty.
    EXPECT_EQ(Arg(Search(Call("1", "00000000000000f1")), "NotFound"), "true");
    EXPECT_NE(wmiproxy::GetProxyInstanceForCall(Call("1", ""))->InstanceId(), first->InstanceId());
}

TEST_F(ProxyClient, ALogNameThatIsNoBareFileNameStartsNothing) {
    UseFakeProxy();
    logging::scoped_log_capture_t capture;
    // Covers an empty name, the two dot names, both kinds of path separator and a drive prefix.
    // The last two are written as XML entities and arrive as a quotation mark and a tab after
    // parsing.
    for (const char* name : {"", ".", "..", "a\\b.log", "../b.log", "C:x.log", "a&quot;b.log", "a&#9;b.log"}) {
        const std::string what = WhatOf([&] { wmiproxy::GetProxyInstanceForCall(Call("1", "", "", name)); });
        EXPECT_TRUE(Contains(what, "The argument 'Hvi_LogName' must be a bare file name.")) << name << ": " << what;
    }
    // Three signs that the name is checked before a process is started: no start message in the
    // log, and nothing at all in the record of the proxy.
    EXPECT_FALSE(Contains(capture.text(), "Starting tool process")) << capture.text();
    EXPECT_TRUE(ReceivedExceptControl().empty());
    EXPECT_TRUE(Received().empty());
    // A missing caller argument fails the same way, before anything starts.
    EXPECT_TRUE(Contains(WhatOf([] {
                             wmiproxy::GetProxyInstanceForCall(
                                 wrap::CInvokeInputArgs(u"<InputArguments><Hvi_Host value=\"h\"/></InputArguments>"));
                         }),
                         "Hvi_Process"));
}

TEST_F(ProxyClient, ACloseNotificationEndsTheCallersProxy) {
    UseFakeProxy();
    logging::scoped_log_capture_t capture;
    // A caller of its own: other cases of the process drop instances of their callers.
    wmiproxy::NotifyProcessClose(Call("closing", ""));
    EXPECT_TRUE(Contains(capture.text(), "[WmiProxy] Close process notification received from backup01:[closing]"));
    // The test keeps this reference on purpose: it plays the part of a call still running when the
    // notification arrives.
    const auto instance = wmiproxy::GetProxyInstanceForCall(Call("closing", ""));
    // Opened while the process is running, so its end can be observed through the handle later.
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, instance->ProcessId());
    ASSERT_NE(process, nullptr);
    wmiproxy::NotifyProcessClose(Call("closing", ""));
    // A wait of zero only asks for the present state. The notification has taken the instance out
    // of the selection, but the process lives on while somebody holds the instance.
    EXPECT_NE(WaitForSingleObject(process, 0), WAIT_OBJECT_0) << "a call still holds the instance";
    const_cast<wmiproxy::proxy_instance_ptr&>(instance).reset();
    EXPECT_EQ(WaitForSingleObject(process, 10000), WAIT_OBJECT_0);
    CloseHandle(process);
    // Two notifications, one removal: the first came before the caller had an instance and was
    // only logged.
    EXPECT_EQ(Count(capture.text(), "RequestId erase: backup01:closing"), 1) << capture.text();
    // The last command in the record is the terminate command, so the proxy was asked to end.
    EXPECT_EQ(Received().back(), "ProxyProcess_Terminate ");
}

}  // namespace
