/*
 * Runs real servers against a small set of test handlers and checks their answers, their log lines
 * and the pool's counters. A request goes in through Call or Enqueue, its handler runs on a pool
 * thread, AwaitAnswers takes the signal and Response fetches the answer. Two globals steer the
 * handlers: g_gate holds them back until the test lets them go, and g_now is the servers' clock.
 * The gate is reset for each test but the clock is not, so tests may only rely on how far it
 * moves. The last group also tests the command table without a server.
 */
#include "KorvoHvWmiProxy/Server/proxy_server.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Basekit/crypto/xor/xor_cipher.h"
#include "Basekit/logging/memory_receiver.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/win/osver/os_version.h"
#include "Basekit/xml/xml_holder.h"
#include "KorvoHvWmiProxy/tarn/tarn_exception.h"
#include "Pal/com/apartment.h"
#include "Pal/registry/registry_store.h"
#include "Pal/sysinfo/hostfacts.h"
#include "tests/support/test_support.h"

namespace {

using wmiproxy::CWmiProxyCommandTable;
using wmiproxy::CWmiProxyServer;
using wmiproxy::CWmiProxyServerContext;
using wmiproxy::SWmiProxyServerSettings;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Polls until the condition holds; false after ten seconds.
bool WaitUntil(const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The condition is tried at least once and may run many times, so one with side effects must
    // cope with being called again.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The clock of the servers under test: moves only when a test or handler moves it.
std::atomic<std::uint64_t> g_now{1'000'000'000'000'000'000ull};

// Lets the handlers that pass it through one at a time, as the test allows.
class Gate {
public:
    // Counts the caller as waiting before it blocks, so a test that sees Waiting() == 1 knows that
    // the handler is running. Permits are kept: an Allow made earlier lets a later Pass through
    // without blocking.
    void Pass() {
        std::unique_lock<std::mutex> lock(mu_);
        ++waiting_;
        cv_.notify_all();
        cv_.wait(lock, [this] { return permits_ > 0; });
        --permits_;
        --waiting_;
    }
    // Adds permits, each good for one handler: with three waiting, Allow(2) lets two go and holds
    // the third.
    void Allow(int count) {
        std::lock_guard<std::mutex> lock(mu_);
        permits_ += count;
        cv_.notify_all();
    }
    int Waiting() {
        std::lock_guard<std::mutex> lock(mu_);
        return waiting_;
    }
    // Clears permits left over from the test before, whose fixture grants 100 at its end. No
    // handler may be inside Pass at this time, or the waiting count would fall below zero when it
    // leaves.
    void Reset() {
        std::lock_guard<std::mutex> lock(mu_);
        permits_ = waiting_ = 0;
    }

private:
    // Guards both counters.
    std::mutex mu_;
    std::condition_variable cv_;
    int permits_ = 0;
    int waiting_ = 0;
};
// Global because handlers are plain function pointers and cannot carry a gate of their own.
Gate g_gate;

using Input = wrap::CInvokeInputArgs;
using Output = wrap::CInvokeOutputArgsBuilder;
using Context = std::shared_ptr<CWmiProxyServerContext>;

// Answers "Text" with the input's "Text".
void Echo(const Input& in, Output& out, Context) {
    // A request without "Text" gets an empty one instead of failing, so tests may leave the
    // argument out.
    out.AddWString("Text", in.FindArgument("Text").node ? in.GetWString("Text") : u"");
}
// Waits first and echoes afterwards, so its processor stays busy until the test allows it on.
void Blocked(const Input& in, Output& out, Context context) {
    g_gate.Pass();
    Echo(in, out, context);
}
void FailsWithTarn(const Input&, Output& out, Context) {
    // Written before the throw, so the tests can show that output of a failed handler does not
    // reach the answer.
    out.AddString("Partial", "1");
    TARN_THROW("No such machine");
}
// Like the one above but with an exception that is no tarn::exception, which takes the other path
// through the table.
void FailsWithRuntime(const Input&, Output& out, Context) {
    out.AddString("Partial", "1");
    throw exc::runtime_exc_t("Provider broke");
}
void TakesASecondAndAHalf(const Input& in, Output& out, Context context) {
    // 1,500,000,000 ns on the servers' clock, which the log test expects back as "Duration:
    // 1.500000 sec".
    g_now += 1'500'000'000ull;
    Echo(in, out, context);
}

// A private host root (the named semaphores), the test's handlers and
// settings, and the "hwp" lines of the test.
class ProxyServer : public ::testing::Test {
protected:
    ProxyServer() {
        g_gate.Reset();
        // Tests depend on this list: six entries are expected by EachServerRunsItsSideOfTheTable,
        // and "HviPowerVmOn" must stay unbound for the test of undefined commands.
        static constexpr wmiproxy::SCommandBinding kHandlers[] = {
            {u"HviGetVmInfo", &Echo},
            {u"HviListVms", &Blocked},
            {u"HviDestroyVm", &FailsWithTarn},
            {u"HviCreateVm", &FailsWithRuntime},
            {u"HviEnumVms", &TakesASecondAndAHalf},
            {u"HviDebugProduceException", &Echo},
        };
        commands_->Bind(wmiproxy::EProxyFamily::VmMethods, kHandlers);
        // Short, so that processors and pauses notice a stop or a moved clock within a few
        // milliseconds.
        settings_.requestWaitMs = 5;
        settings_.clock = [] { return g_now.load(); };
        settings_.commands = commands_;
    }
    ~ProxyServer() override {
        // Must come before the reset: the server's destructor waits for its processors, and a
        // handler still held at the gate would use up the join wait.
        g_gate.Allow(100);  // nothing stays blocked past the test
        server_.reset();
    }

    // Made on first use, so a test can still change settings_ before it. The server copies them,
    // and changes after the first call have no effect until server_ is reset.
    std::shared_ptr<CWmiProxyServer>& Server() {
        if (!server_) server_ = CWmiProxyServer::Create(settings_);
        return server_;
    }

    // The output document of one request, printed.
    std::string Call(const std::u16string& name, const std::string& arguments = "") {
        // The arguments are pasted in as XML, so a value with markup must be escaped by the
        // caller.
        Output out;
        Server()->Invoke(name, Input(util::Utf8ToWide("<InputArguments>" + arguments + "</InputArguments>")), out);
        return xml::PrintDocument(out.document.get());
    }
    // Only shows that the request was queued; what the command did is in the answer fetched later.
    std::string Enqueue(const std::u16string& name, const std::string& arguments = "") {
        const std::string answer = Call(name, arguments);
        EXPECT_EQ(answer, "<OutputArguments><Hvi_State value=\"Enqueued\" /></OutputArguments>") << answer;
        return answer;
    }
    // Takes `count` signals off the answer-count semaphore, as the service
    // does before it fetches each answer.
    void AwaitAnswers(int count) {
        // Waits up to ten real seconds for each signal. The assertion returns from this helper
        // only, so the test goes on after a time-out.
        for (int i = 0; i < count; ++i) ASSERT_TRUE(Server()->SynchronizationContext()->answerCount->TryLock(10000));
    }
    // Removes the answer from the queue, so a second call gets the next one or "Empty queue".
    std::string Response() { return Call(u"ProxyProcess_GetResponse"); }

    // The text of the "hwp" lines.
    std::vector<std::string> HwpLines() {
        // Keeps what follows the 11 characters of the "hwp" column, so warnings and errors still
        // begin with "WARN|" and "ERR |".
        std::vector<std::string> lines;
        for (const std::string& line : capture_.receiver().lines())
            if (const auto at = line.find("hwp      | "); at != std::string::npos)
                lines.push_back(line.substr(at + 11));
        return lines;
    }
    std::string LogText() { return capture_.text(); }
    // Steps on by one character after each match, so overlapping matches count too.
    int Occurrences(const std::string& part) {
        const std::string log = LogText();
        int count = 0;
        for (std::size_t at = 0; (at = log.find(part, at)) != std::string::npos; ++at) ++count;
        return count;
    }

    // Members are destroyed from the last to the first: the server goes before the log capture and
    // the host root that it still uses while it terminates.
    korvo::test::ScopedHostRoot root_;
    logging::scoped_log_capture_t capture_;
    const std::shared_ptr<CWmiProxyCommandTable> commands_ = std::make_shared<CWmiProxyCommandTable>();
    SWmiProxyServerSettings settings_;
    std::shared_ptr<CWmiProxyServer> server_;
};

// The order of the elements matters, since the tests compare whole texts: the request's id, the
// handler's outputs, then the state.
std::string Answer(const std::string& requestId, const std::string& outputs, const std::string& state) {
    return "<OutputArguments><Hvi_RequestId value=\"" + requestId + "\" />" + outputs + "<Hvi_State value=\"" + state +
           "\" /></OutputArguments>";
}
// A command that ran and failed has the state "ProcessingFailed", unlike the "Failed" of a request
// that was not queued. The message goes in as it is, so markup must already be escaped.
std::string Failure(const std::string& requestId, const std::string& message) {
    return "<OutputArguments><Hvi_RequestId value=\"" + requestId +
           "\" /><Hvi_State value=\"ProcessingFailed\" /><Hvi_Exception value=\"" + message + "\" /></OutputArguments>";
}

TEST_F(ProxyServer, ACommandIsQueuedRunAndFetchedOnce) {
    Enqueue(u"HviGetVmInfo", "<Hvi_RequestId value='000001000000002a'/><Text value='a'/>");
    // The reference stays valid because the server holds this context; an initialisation would
    // replace it.
    const auto& answers = Server()->SynchronizationContext()->answerCount;
    EXPECT_TRUE(answers->TryLock(10000)) << "one answer signalled";
    EXPECT_FALSE(answers->TryLock(0)) << "and only one";
    EXPECT_EQ(Response(), Answer("000001000000002a", "<Text value=\"a\" />", "Succeeded"));
    // The first fetch took the answer out, so the second finds the queue empty.
    EXPECT_EQ(Response(),
              "<OutputArguments><Hvi_State value=\"Failed\" /><Hvi_Exception value=\"Failed to get response: Empty "
              "queue\" /></OutputArguments>");
    EXPECT_EQ(Call(u"ProxyProcess_IsAlive"), "<OutputArguments><Hvi_State value=\"Succeeded\" /></OutputArguments>");
}

// The pipe server hands a fetched answer on as the processor printed it; what
// it sent before was that text parsed and printed again, and the bytes are the
// same for every value an answer may carry.
TEST_F(ProxyServer, AFetchedAnswerGoesOnAsPrintedWithTheBytesOfAReprint) {
    // The 127 units from 1 to 0x7F, control characters included; 0 is left out.
    std::u16string everyAscii;
    for (char16_t c = 1; c < 0x80; ++c) everyAscii += c;
    struct Case {
        const char* what;
        std::u16string value;
        bool readsBack;  // false where the parser normalises line ends and blanks in attributes
    };
    // The last value is long on purpose: 200,000 ampersands, each of which grows when it is
    // escaped.
    const Case cases[] = {
        {"plain", u"vm-01", true},
        {"markup", u"<a b=\"c\">&amp;</a> 'x'", true},
        {"every ASCII unit", everyAscii, false},
        {"line ends", u"a\r\nb\rc\nd\t", false},
        {"non-ASCII", u"\u00E9\u65E5\U0001F600\uFFFD", true},
        {"empty", u"", true},
        {"long", std::u16string(200000, u'&'), true},
    };
    for (const Case& c : cases) {
        Input in;
        in.AddWString("Hvi_RequestId", u"7");
        in.AddWString("Text", c.value);
        Output queued;
        Server()->Invoke(u"HviGetVmInfo", in, queued);
        AwaitAnswers(1);
        std::string printed;
        ASSERT_TRUE(Server()->InvokePrinted(u"ProxyProcess_GetResponse", Input(), printed)) << c.what;
        const Output reparsed(xml::ParseDocument(printed));
        // Holds also for values that do not read back: printing the parsed text once more must
        // give the same bytes, or skipping the reprint would change what the service receives.
        EXPECT_EQ(xml::PrintDocument(reparsed.document.get()), printed) << c.what;
        if (c.readsBack) {
            EXPECT_EQ(reparsed.GetWString("Text"), c.value) << c.what;
        }
        EXPECT_EQ(reparsed.GetWString("Hvi_State"), u"Succeeded") << c.what;
    }
    std::string printed;
    // All answers were fetched in the loop, so this one meets an empty queue and must build the
    // same text as the control command does.
    ASSERT_TRUE(Server()->InvokePrinted(u"ProxyProcess_GetResponse", Input(), printed));
    EXPECT_EQ(printed, Response()) << "an empty queue answers as the control command does";
    // Only the fetch has a printed form; another control command and an ordinary one both return
    // false.
    EXPECT_FALSE(Server()->InvokePrinted(u"ProxyProcess_IsAlive", Input(), printed));
    EXPECT_FALSE(Server()->InvokePrinted(u"HviGetVmInfo", Input(), printed));
}

TEST_F(ProxyServer, AnswersComeBackInTheOrderTheCommandsFinished) {
    Enqueue(u"HviListVms", "<Hvi_RequestId value='1'/><Text value='first queued'/>");
    // Makes sure that the first command is already held at the gate, so the second needs a
    // processor of its own and finishes before it.
    ASSERT_TRUE(WaitUntil([] { return g_gate.Waiting() == 1; }));
    Enqueue(u"HviGetVmInfo", "<Hvi_RequestId value='2'/><Text value='second queued'/>");
    // This signal can only be the second command's, as the first is still held; only then is the
    // gate opened.
    AwaitAnswers(1);
    g_gate.Allow(1);
    AwaitAnswers(1);
    // Answers are queued as commands finish, so request 2 comes out ahead of request 1.
    EXPECT_EQ(Response(), Answer("2", "<Text value=\"second queued\" />", "Succeeded"));
    EXPECT_EQ(Response(), Answer("1", "<Text value=\"first queued\" />", "Succeeded"));
}

TEST_F(ProxyServer, NamesThatAreNoBoundCommandsFailInTheirAnswers) {
    const struct {
        const char16_t* name;
        const char* arguments;
        std::string answer;
    } cases[] = {
        // Control names are exact: in lower case it is an ordinary, undefined command.
        {u"proxyprocess_isalive", "<Hvi_RequestId value='7'/>",
         Failure("7", "Failed to process undefined [WmiProxy]::proxyprocess_isalive method")},
        // A listed name that no family has bound.
        {u"HviPowerVmOn", "<Hvi_RequestId value='00000a0000000001'/>",
         Failure("00000a0000000001", "Failed to process undefined [WmiProxy]::HviPowerVmOn method")},
        // The service also sends this one; the proxy has no control command for it.
        {u"ProxyProcess_Impersonate", "",
         Failure("", "Failed to process undefined [WmiProxy]::ProxyProcess_Impersonate method")},
        // A bound name in another case finds its handler; no identifier gives an empty one.
        {u"hvigetvminfo", "<Text value='x'/>", Answer("", "<Text value=\"x\" />", "Succeeded")},
        // A failing handler: its message only, the partial output dropped.
        {u"HviDestroyVm", "<Hvi_RequestId value='3'/>", Failure("3", "No such machine")},
        {u"HviCreateVm", "<Hvi_RequestId value='4'/>", Failure("4", "Provider broke")},
    };
    // Each answer is fetched before the next request goes out, so there is no doubt which case it
    // belongs to. Every request is accepted with "Enqueued", even one whose name turns out to be
    // undefined.
    for (const auto& c : cases) {
        Enqueue(c.name, c.arguments);
        AwaitAnswers(1);
        EXPECT_EQ(Response(), c.answer) << util::WideToUtf8(c.name);
    }
}

TEST_F(ProxyServer, RequestsThatCannotBeQueuedAreAnsweredFailed) {
    const std::string prefix =
        "<OutputArguments><Hvi_State value=\"Failed\" /><Hvi_Exception value=\"Failed to enqueue command for "
        "processing: ";
    const struct {
        const char16_t* name;
        const char* arguments;
        const char* message;
    } cases[] = {
        {u"HviDebugProduceException", "<Point value='5'/>", "Debug.Exception: Exception generated at &lt;point: 5&gt;"},
        {u"HviDebugProduceException", "", "Value of the argument &apos;Point&apos; is not defined."},
        {u"HviGetVmInfo", "<Hvi_TimeoutMs value='soon'/>",
         "Cannot convert string value to signed integer. Given string: [soon]."},
    };
    for (const auto& c : cases) {
        const std::string answer = Call(c.name, c.arguments);
        // Searching backwards from position 0 can match only at the start, so this tests the
        // prefix.
        EXPECT_EQ(answer.rfind(prefix, 0), 0u) << answer;
        EXPECT_TRUE(Contains(answer, c.message)) << answer;
    }
    // The three failures must leave no trace in the pool, or a later command would find the counts
    // wrong.
    EXPECT_EQ(Server()->PoolState().started, 0) << "nothing was queued, no processor started";
    EXPECT_EQ(Server()->PoolState().queued, 0u);
    // Any other point is the handler's business.
    Enqueue(u"HviDebugProduceException", "<Point value='6'/>");
    AwaitAnswers(1);
}

TEST_F(ProxyServer, TerminationStopsTheProcessorsAndWarnsOfAHungOne) {
    // Each of the two terminations below uses up this whole wait, so it is kept short. It must be
    // set before the first request, which makes the server.
    settings_.joinWaitMs = 20;
    Enqueue(u"HviListVms");
    // The command has to be inside its handler before the stop, or the processor could end without
    // ever being hung.
    ASSERT_TRUE(WaitUntil([] { return g_gate.Waiting() == 1; }));
    // Still hung at the second termination: it waits for it again and says so.
    for (int termination = 1; termination <= 2; ++termination) {
        // Leaves only the lines of this termination for the exact comparison below.
        capture_.receiver().clear();
        // The answer is "Succeeded" although a processor is still running.
        EXPECT_EQ(Call(u"ProxyProcess_Terminate"),
                  "<OutputArguments><Hvi_State value=\"Succeeded\" /></OutputArguments>");
        EXPECT_EQ(HwpLines(), (std::vector<std::string>{
                                  "[WmiProxy] Termination request received",
                                  "WARN|[WmiProxy] Warning: Failed to stop command processing thread normally. "
                                  "Potentially "
                                  "thread is hung.",
                                  "[WmiProxy] Proxy service successfully terminated",
                              }))
            << termination;
    }
    // The hung command still ends and answers; then its processor stops.
    g_gate.Allow(1);
    AwaitAnswers(1);
    EXPECT_TRUE(WaitUntil([&] { return Contains(LogText(), "[WmiProxy] Command processor stopped"); }));
    // Terminated: still "Enqueued", never run.
    Enqueue(u"HviGetVmInfo");
    Call(u"ProxyProcess_IsAlive");
    // The one answer is that of the released command, which was signalled but not fetched; the
    // request queued after the stop adds none.
    EXPECT_EQ(Server()->PoolState().responses, 1u);
}

TEST_F(ProxyServer, ACommandThatEndsDuringTerminationIsNotTakenForAHungOne) {
    // Long enough that only a processor truly unable to end would use it up, for instance if
    // termination waited while holding the pool lock.
    settings_.joinWaitMs = 60000;
    Enqueue(u"HviListVms");
    ASSERT_TRUE(WaitUntil([] { return g_gate.Waiting() == 1; }));
    capture_.receiver().clear();
    bool ended = false;
    // On a thread of its own, since the call blocks until the held command is let go below.
    std::thread terminating([&] { ended = Server()->TerminateProxyProcess(); });
    // The line is logged after the stop trigger was set, so the gate opens only once termination
    // is under way.
    ASSERT_TRUE(WaitUntil([&] { return Contains(LogText(), "[WmiProxy] Termination request received"); }));
    // The command ends while termination waits; the processor counts itself
    // idle (under the pool lock) and stops.
    g_gate.Allow(1);
    terminating.join();
    // Read after the join, which makes the other thread's write visible here.
    EXPECT_TRUE(ended);
    EXPECT_FALSE(Contains(LogText(), "Potentially thread is hung")) << LogText();
    EXPECT_TRUE(Contains(LogText(), "[WmiProxy] Command processor stopped")) << LogText();
    AwaitAnswers(1);
}

TEST_F(ProxyServer, TheDestructorStopsTheProcessors) {
    Enqueue(u"HviGetVmInfo");
    AwaitAnswers(1);
    // Returns after the processors were waited for, so the log needs no polling afterwards.
    server_.reset();
    const std::string log = LogText();
    EXPECT_TRUE(Contains(log, "[WmiProxy] Command processor stopped")) << log;
    EXPECT_TRUE(Contains(log, "[WmiProxy] Proxy service successfully terminated")) << log;
}

// ---- "ProxyProcess_Initialize" ----

const char16_t kServiceId[] = u"{5f0e8c52-7a1d-4c3b-9e2f-0a1b2c3d4e5f}";

// Uses the key with which the server reads its ciphered arguments; with another one the
// credentials would not come back as expected.
std::string Ciphered(const std::u16string& text) {
    return util::WideToUtf8(cryptlib::CXorCipher(cryptlib::CredentialKey()).Encrypt(text));
}

// Builds all six arguments, or five when one is named to be left out, so that each missing one can
// be tested alone.
std::string InitializeArguments(const std::string& leaveOut = "") {
    const std::pair<std::string, std::string> all[] = {
        {"Hvi_ServiceId", util::WideToUtf8(kServiceId)},
        {"Hvi_Host", "backup7"},
        {"Hvi_Process", "4242"},
        {"Hvi_AuthDomain", Ciphered(u"CORP")},
        {"Hvi_AuthUser", Ciphered(u"operator")},
        {"Hvi_AuthPassword", Ciphered(u"p\u00e4ss")},
    };
    std::string text;
    for (const auto& [name, value] : all)
        if (name != leaveOut) text += "<" + name + " value='" + value + "'/>";
    return text;
}

void UseNanoServer() {
    std::string error;
    // The values make IsNanoServer true: 0000008f is 143, one of the two product types it accepts,
    // and the major version is 0000000a. They count only once ForgetOsVersion has dropped what was
    // read before.
    ASSERT_EQ(pal::registry::ImportRegText(
                  "Windows Registry Editor Version 5.00\r\n\r\n"
                  "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion]\r\n"
                  "\"CurrentMajorVersionNumber\"=dword:0000000a\r\n\"CurrentMinorVersionNumber\"=dword:00000000\r\n"
                  "\"CurrentBuildNumber\"=\"14393\"\r\n"
                  "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\ProductOptions]\r\n"
                  "\"ProductType\"=\"ServerNT\"\r\n"
                  "[HKEY_LOCAL_MACHINE\\SOFTWARE\\HostSim\\Windows]\r\n\"ProductInfo\"=dword:0000008f\r\n",
                  &error),
              0)
        << error;
}

// Two layers remember the system's facts, and both must forget them, or the next reading would
// return the old version.
void ForgetOsVersion() {
    pal::sysinfo::ForgetHostFacts();
    win::testing::ResetOsVersionCaches();
}

TEST_F(ProxyServer, InitializeTakesTheServiceInstanceAndItsCredentials) {
    // The service made its instance's semaphores first.
    const auto service = wmiproxy::CWmiProxySynchronizationContext::Create(kServiceId, wmiproxy::EProxySide::Service);
    const std::u16string ownId = Server()->InstanceId();
    // 32 hexadecimal digits, four hyphens and two braces.
    EXPECT_EQ(ownId.size(), 38u);
    EXPECT_NE(ownId, kServiceId);
    // An earlier test may have left other system facts cached, and the banner depends on them.
    ForgetOsVersion();
    testing::internal::CaptureStdout();
    EXPECT_EQ(Call(u"ProxyProcess_Initialize", InitializeArguments()),
              "<OutputArguments><Hvi_State value=\"Succeeded\" /></OutputArguments>");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "no banner outside Nano Server";

    EXPECT_EQ(Server()->InstanceId(), kServiceId);
    EXPECT_EQ(Server()->Host(), u"backup7");
    EXPECT_EQ(Server()->Process(), u"4242");
    const auto token = Server()->ImpersonationToken();
    ASSERT_NE(token, nullptr);
    EXPECT_EQ(token->domain, u"CORP");
    EXPECT_EQ(token->user, u"operator");
    EXPECT_EQ(token->password, u"p\u00e4ss");
    const std::string log = LogText();
    // "Opened" and not created: the proxy must join the semaphore that the service made, or its
    // signals would reach nobody.
    EXPECT_TRUE(Contains(
        log, "Named semaphore 'WmiProxy-" + util::WideToUtf8(kServiceId) + "-AnswerCount-Semaphore' has been opened"))
        << log;
    EXPECT_TRUE(Contains(
        log, "[WmiProxy] Proxy service instance '" + util::WideToUtf8(kServiceId) + "' initialized for backup7:[4242]"))
        << log;
    // The token holds the user name in clear, so a log line that printed it would show up here.
    EXPECT_FALSE(Contains(log, "operator")) << "credentials stay out of the log";

    // Answers now reach the service's semaphore.
    Enqueue(u"HviGetVmInfo");
    // Taken through the service's own handle, which shows that the processor signals the context
    // of the new id and not the one the server was made with.
    EXPECT_TRUE(service->answerCount->TryLock(10000));
}

TEST_F(ProxyServer, InitializeOnNanoServerShowsTheConsoleBanner) {
    UseNanoServer();
    ForgetOsVersion();
    testing::internal::CaptureStdout();
    Call(u"ProxyProcess_Initialize", InitializeArguments());
    const std::string out = testing::internal::GetCapturedStdout();
    // Straight after the capture and before the checks, so later tests do not take the machine for
    // a Nano Server.
    ForgetOsVersion();
    EXPECT_TRUE(Contains(out, "| Korvo Wmi Proxy")) << out;
    EXPECT_TRUE(Contains(out, "| Instantiated for backup7:[pid=4242]")) << out;
    // The line breaks on both sides show that the trailer stands on a line of its own, outside the
    // box.
    EXPECT_TRUE(Contains(out, "\nPress <Alt> + <Tab> to switch console\n")) << out;
}

TEST_F(ProxyServer, AMissingInitializeArgumentFailsWithItsLocation) {
    // Each of the first three is replaced as soon as it is read; the rest only when all were read.
    const struct {
        const char* missing;
        bool idReplaced;
        std::u16string host;
        std::u16string process;
    } cases[] = {
        {"Hvi_ServiceId", false, u"", u""},
        {"Hvi_Host", true, u"", u""},
        {"Hvi_Process", true, u"backup7", u""},
        {"Hvi_AuthPassword", true, u"backup7", u"4242"},
    };
    for (const auto& c : cases) {
        // A new server for each case, since the fields replaced by the case before would hide
        // which ones this case reached.
        server_.reset();
        const std::u16string ownId = Server()->InstanceId();
        try {
            Call(u"ProxyProcess_Initialize", InitializeArguments(c.missing));
            // Reached only when the call returned normally.
            ADD_FAILURE() << "nothing thrown without " << c.missing;
        } catch (const tarn::exception& e) {
            // A failing control command is thrown to the caller and not put into an answer, so the
            // missing argument is checked in the exception.
            EXPECT_TRUE(Contains(e.Message(), "Value of the argument '" + std::string(c.missing) + "' is not defined."))
                << e.what();
            EXPECT_TRUE(Contains(e.Location(), "InitializeProxyProcess")) << e.what();
        }
        // Without the service id nothing is replaced; in the other cases the id is already the
        // service's when the next missing argument throws.
        EXPECT_EQ(Server()->InstanceId(), c.idReplaced ? std::u16string(kServiceId) : ownId) << c.missing;
        EXPECT_EQ(Server()->Host(), c.host) << c.missing;
        EXPECT_EQ(Server()->Process(), c.process) << c.missing;
        EXPECT_EQ(Server()->ImpersonationToken(), nullptr) << c.missing;
        // The context still belongs to the server's own id, even where InstanceId() already gives
        // the new one.
        EXPECT_EQ(Server()->SynchronizationContext()->instanceId, ownId) << c.missing;
    }
}

// ---- the pool ----

TEST_F(ProxyServer, ThePoolGrowsWithTheWorkAndShrinksWhenIdle) {
    // 180 seconds of the servers' clock, which stands still until the test moves it.
    settings_.idleLimitNs = 180'000'000'000ull;
    EXPECT_EQ(Server()->PoolState().started, 0) << "no processor before the first command";
    // Each arrives while every earlier one still runs: one processor more each time.
    for (int i = 1; i <= 3; ++i) {
        Enqueue(u"HviListVms");
        // The next command must not arrive earlier: only when all processors are busy does one
        // queued command need a new one, 1 - (i - i) = 1.
        ASSERT_TRUE(WaitUntil([&] { return Server()->PoolState().busy == i; }));
        EXPECT_EQ(Server()->PoolState().started, i);
    }
    // Two finish: with two idle, one more arrival starts none.
    g_gate.Allow(2);
    AwaitAnswers(2);
    // A signalled answer does not yet prove that its processor has counted itself idle, so the
    // counter is awaited too.
    ASSERT_TRUE(WaitUntil([&] { return Server()->PoolState().busy == 1; }));
    Enqueue(u"HviGetVmInfo");
    // Three started and one busy leave two idle, so one queued command gives 1 - 2 = -1 and none
    // is started.
    EXPECT_EQ(Server()->PoolState().started, 3);
    EXPECT_EQ(Server()->PoolState().listed, 3u);
    AwaitAnswers(1);
    g_gate.Allow(1);
    AwaitAnswers(1);
    ASSERT_TRUE(WaitUntil([&] { return Server()->PoolState().busy == 0; }));

    // Not yet idle long enough: they stay.
    g_now += 179'000'000'000ull;
    // Real time for the processors to look at the moved clock; one that left too early would lower
    // the count checked next.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(Server()->PoolState().started, 3);
    // Idle past the limit: each leaves while the idle ones outnumber the queued work, the last one too.
    g_now += 1'000'000'000ull;
    // Reaches the limit of 180 seconds in all. With nothing queued each processor that asks may
    // go, and the count falls from 3 to 0.
    ASSERT_TRUE(WaitUntil([&] { return Server()->PoolState().started == 0; }));
    // The count falls when a processor gets leave to go, and its last log line is awaited
    // separately.
    ASSERT_TRUE(WaitUntil([&] { return Occurrences("[WmiProxy] Command processor stopped") == 3; }));
    // The next command starts one new processor.
    Enqueue(u"HviGetVmInfo");
    AwaitAnswers(1);
    EXPECT_EQ(Server()->PoolState().started, 1);
}

TEST_F(ProxyServer, AProcessorWhoseLoopFailsIsReplaced) {
    Enqueue(u"HviGetVmInfo", "<Text value='one'/>");
    AwaitAnswers(1);
    // The answer-count semaphore full: the next signal fails outside any command.
    const auto context = Server()->SynchronizationContext();
    // The name already exists, so this opens the server's own semaphore, and the two counts given
    // here are ignored.
    HANDLE semaphore = CreateSemaphoreW(nullptr, 0, 0x40000000, context->answerCountName.c_str());
    ASSERT_NE(semaphore, nullptr);
    // The count is 0 after AwaitAnswers, so this fills the semaphore to its maximum and the next
    // single release must fail.
    ASSERT_TRUE(ReleaseSemaphore(semaphore, 0x40000000, nullptr));
    Enqueue(u"HviGetVmInfo", "<Text value='two'/>");
    // The second start line is the replacement's, so the failed processor has been dealt with by
    // now.
    ASSERT_TRUE(WaitUntil([&] { return Occurrences("[WmiProxy] Command processor started") == 2; })) << LogText();
    const std::vector<std::string> lines = HwpLines();
    const auto at = std::find(lines.begin(), lines.end(), "ERR |[WmiProxy] Command processor unexpectedly terminated");
    ASSERT_NE(at, lines.end()) << LogText();
    // The reason is logged on the line right after the notice; the check against the end comes
    // first so that nothing past it is read.
    EXPECT_TRUE(at + 1 != lines.end() && Contains(*(at + 1), "Too many posts were made to a semaphore.")) << LogText();
    EXPECT_EQ(Server()->PoolState().started, 1) << "the replacement takes the failed one's place";
    // The answer was queued before the signal failed; the replacement serves on.
    ASSERT_EQ(WaitForSingleObject(semaphore, 0), WAIT_OBJECT_0);
    Enqueue(u"HviGetVmInfo", "<Text value='three'/>");
    std::string answers;
    // Polls the answers directly, because the nearly full semaphore would let AwaitAnswers through
    // at once. Each fetch removes an answer, so what is found is collected until the third has
    // come.
    ASSERT_TRUE(WaitUntil([&] {
        const std::string answer = Response();
        if (!Contains(answer, "Empty queue")) answers += answer;
        return Contains(answers, "three");
    }));
    // "two" stands between the others: its answer was kept although its signal failed, and the
    // order was too.
    EXPECT_LT(answers.find("one"), answers.find("two"));
    EXPECT_LT(answers.find("two"), answers.find("three"));
    CloseHandle(semaphore);
}

// Every CoInitializeEx of the process fails while it lives.
struct ComFails {
    ComFails() { pal::SetCoInitializeFailure(E_OUTOFMEMORY); }
    // Restored also when a failed assertion leaves the scope early, as the setting holds for the
    // whole process and would break later tests.
    ~ComFails() { pal::SetCoInitializeFailure(S_OK); }
};

TEST_F(ProxyServer, ProcessorsThatCannotEnterComAreReplacedAfterGrowingPauses) {
    std::mutex lock;
    std::vector<std::int32_t> pauses;
    // Guarded by the mutex like the list, since the pause runs on the processors' threads.
    std::size_t comBackAt = 4;  // COM works again after this many pauses
    settings_.startRetryFirstMs = 100;
    settings_.startRetryMostMs = 300;
    // Records the pause and returns at once, so the test does not wait for real. COM is restored
    // inside the pause, before the pausing processor tries to enter it, so exactly that one
    // succeeds.
    settings_.pause = [&](std::int32_t ms, const synch::CTrigger&) {
        std::lock_guard<std::mutex> guard(lock);
        pauses.push_back(ms);
        if (pauses.size() == comBackAt) pal::SetCoInitializeFailure(S_OK);
    };
    {
        ComFails fails;
        Enqueue(u"HviGetVmInfo", "<Text value='one'/>");
        AwaitAnswers(1);
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        // The first processor does not pause. The four failures then give 100, twice that, 300 as
        // the limit where 400 would follow, and 300 again.
        EXPECT_EQ(pauses, (std::vector<std::int32_t>{100, 200, 300, 300}));
    }
    // One failure logged per pause, and the one that entered COM took the failed ones' place.
    EXPECT_EQ(Occurrences("[WmiProxy] Command processor unexpectedly terminated"), 4);
    EXPECT_EQ(Occurrences("Cannot initialize COM runtime"), 4);
    EXPECT_EQ(Occurrences("[WmiProxy] Command processor started"), 1);
    // Replacements are not counted anew, so five processors in a row still make one.
    EXPECT_EQ(Server()->PoolState().started, 1);
    EXPECT_TRUE(Contains(Response(), "one"));

    // That processor ended the series: a later failure starts again from the first pause.
    Enqueue(u"HviListVms");
    // Keeps the working processor busy, so the next command needs a new one that has to enter COM
    // itself.
    ASSERT_TRUE(WaitUntil([&] { return Server()->PoolState().busy == 1; }));
    {
        std::lock_guard<std::mutex> guard(lock);
        // Counts over the whole test: four pauses are already recorded, so COM works again at the
        // next one.
        comBackAt = 5;
    }
    {
        ComFails fails;
        Enqueue(u"HviGetVmInfo", "<Text value='two'/>");
        AwaitAnswers(1);
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        // The added pause is 100 and not 300, since the processor that got in had set the failure
        // count back to 0.
        EXPECT_EQ(pauses, (std::vector<std::int32_t>{100, 200, 300, 300, 100}));
    }
    EXPECT_TRUE(Contains(Response(), "two"));
    g_gate.Allow(1);
    AwaitAnswers(1);
}

TEST_F(ProxyServer, AStopEndsTheRealPauseOfAProcessor) {
    // Ten minutes, and the upper limit cannot shorten it, because StartPause raises that limit to
    // the first pause.
    settings_.startRetryFirstMs = 600000;
    ComFails fails;
    Enqueue(u"HviGetVmInfo");
    // The failed processor has listed its replacement, which pauses (for ten minutes).
    ASSERT_TRUE(WaitUntil([&] { return Server()->PoolState().listed == 2; }));
    // Uses the real pause of the settings, which looks at the stop trigger between slices of 5 ms
    // and so ends long before its time.
    Server()->TerminateProxyProcess();
    EXPECT_EQ(Occurrences("[WmiProxy] Command processor unexpectedly terminated"), 1) << "no processor in between";
    EXPECT_FALSE(Contains(LogText(), "Potentially thread is hung")) << LogText();
    // The paused replacement ended without entering COM, so no processor ever reported a start.
    EXPECT_EQ(Occurrences("[WmiProxy] Command processor started"), 0);
}

// ---- the command table ----

TEST_F(ProxyServer, EachServerRunsItsSideOfTheTable) {
    capture_.receiver().clear();
    Server();
    EXPECT_EQ(Server()->CommandCount(), 6u);
    EXPECT_TRUE(Contains(LogText(), "[WmiProxy] Commands added: 6"));

    // The cached server takes only the handlers bound for it.
    const auto commands = std::make_shared<CWmiProxyCommandTable>();
    // The first command has a different handler on each side: had the cached server run the full
    // one, it would block at the gate. The second has no cached handler and is left out there, so
    // only one command counts.
    const wmiproxy::SCommandBinding handlers[] = {{u"HviListVms", &Blocked, &Echo}, {u"HviGetVmInfo", &Echo}};
    commands->Bind(wmiproxy::EProxyFamily::VmMethods, handlers);
    SWmiProxyServerSettings settings = settings_;
    settings.commands = commands;
    capture_.receiver().clear();
    const auto cached = CWmiProxyServer::CreateCached(settings);
    EXPECT_TRUE(cached->IsCached());
    EXPECT_EQ(cached->CommandCount(), 1u);
    EXPECT_TRUE(Contains(LogText(), "[WmiProxy] Commands added: 1"));
    wrap::CInvokeOutputArgsBuilder out;
    cached->Invoke(u"HviGetVmInfo", Input(u"<InputArguments/>"), out);
    // In lower case, so the cached side is shown to find names without regard to case as well.
    cached->Invoke(u"hvilistvms", Input(u"<InputArguments><Text value='cached'/></InputArguments>"), out);
    std::vector<std::string> answers;
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(cached->SynchronizationContext()->answerCount->TryLock(10000));
        // The fetch replaces the whole document, so the same output object can serve every call.
        cached->Invoke(u"ProxyProcess_GetResponse", Input(u"<InputArguments/>"), out);
        answers.push_back(xml::PrintDocument(out.document.get()));
    }
    std::vector<std::string> expected{Answer("", "<Text value=\"cached\" />", "Succeeded"),
                                      Failure("", "Failed to process undefined [WmiProxy]::HviGetVmInfo method")};
    // Two processors may run the two commands, so either answer can come first; both lists are
    // sorted before they are compared.
    std::sort(answers.begin(), answers.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(answers, expected);
}

TEST(WmiProxyCommandTable, EachCommandIsBoundOnceByItsClass) {
    using wmiproxy::EProxyFamily;
    using wmiproxy::SCommandBinding;
    // Each row is one reason for Bind to refuse, with its exact message. The names are compared as
    // spelled here, although Find and Invoke ignore case.
    const struct {
        const char* what;
        EProxyFamily family;
        std::vector<SCommandBinding> handlers;
        const char* message;
    } failures[] = {
        {"a name bound before",
         EProxyFamily::VmMethods,
         {{u"HviGetVmInfo", &Blocked}},
         "Fatal logic error: Failed to add method 'HviGetVmInfo': Method already exists"},
        {"a name twice in one call",
         EProxyFamily::VmMethods,
         {{u"HviPowerVmOn", &Echo}, {u"HviPowerVmOn", &Echo}},
         "Fatal logic error: Failed to add method 'HviPowerVmOn': Method already exists"},
        {"a name not spelled as the table spells it",
         EProxyFamily::VmMethods,
         {{u"hvipowervmon", &Echo}},
         "Fatal logic error: Failed to bind method 'hvipowervmon': Not a command of CHvWmiVmMethods"},
        {"a name of no command",
         EProxyFamily::VmMethods,
         {{u"HviNoSuchCommand", &Echo}},
         "Fatal logic error: Failed to bind method 'HviNoSuchCommand': Not a command of CHvWmiVmMethods"},
        {"a command of another class",
         EProxyFamily::VmMethods,
         {{u"HviAttachVhd", &Echo}},
         "Fatal logic error: Failed to bind method 'HviAttachVhd': Not a command of CHvWmiVmMethods"},
        {"a procedure that the proxy has no command for",
         EProxyFamily::None,
         {{u"HviEnumSnapshotDisks", &Echo}},
         "Fatal logic error: Failed to bind method 'HviEnumSnapshotDisks': Not a command of the proxy"},
        {"a cached handler for a command the cached server does not know",
         EProxyFamily::VmMethods,
         {{u"HviPowerVmOn", &Echo, &Echo}},
         "Fatal logic error: Failed to bind method 'HviPowerVmOn': Not a command of the cached server"},
        {"no handler",
         EProxyFamily::VmMethods,
         {{u"HviPowerVmOn", nullptr}},
         "Fatal logic error: Failed to bind method 'HviPowerVmOn': No handler"},
    };
    CWmiProxyCommandTable table;
    const SCommandBinding bound[] = {{u"HviGetVmInfo", &Echo}};
    // Binds one command first, for the row whose name is bound before and for the count at the
    // end.
    table.Bind(EProxyFamily::VmMethods, bound);
    for (const auto& f : failures) {
        SCOPED_TRACE(f.what);
        // A call that fails binds none of its handlers, not even those before the failing one.
        std::vector<SCommandBinding> handlers;
        // Puts a valid binding in front, to show that it is undone with the rest. It is a command
        // of the VM class, so for another family it would itself be refused and hide the message
        // under test.
        if (f.family == EProxyFamily::VmMethods) handlers.push_back({u"HviIsVmExists", &Echo});
        handlers.insert(handlers.end(), f.handlers.begin(), f.handlers.end());
        try {
            table.Bind(f.family, handlers);
            ADD_FAILURE() << "nothing thrown: " << f.message;
        } catch (const tarn::exception& e) {
            EXPECT_EQ(e.Message(), f.message);
        }
        // Null after each failure, so the valid binding in front did not stay behind.
        EXPECT_EQ(table.Find(false, u"HviIsVmExists"), nullptr);
    }
    // Still the one command from the start, whatever the failed calls had in them.
    EXPECT_EQ(table.Size(false), 1u);
    EXPECT_EQ(table.Find(false, u"HVIGETVMINFO"), &Echo);
    // It was bound without a cached handler, so the cached side does not know it.
    EXPECT_EQ(table.Find(true, u"HviGetVmInfo"), nullptr);
}

// The table runs each handler in the one shell of the commands: what the
// handler throws reaches the caller as a tarn::exception with the handler's
// message, the table's frame naming the command (found without regard to case).
TEST(WmiProxyCommandTable, WhatAHandlerThrowsPassesAsATarnExceptionNamingTheCommand) {
    CWmiProxyCommandTable table;
    // The third handler throws an int, which is neither a tarn::exception nor any std::exception.
    const wmiproxy::SCommandBinding handlers[] = {
        {u"HviDestroyVm", &FailsWithTarn},
        {u"HviCreateVm", &FailsWithRuntime},
        {u"HviGetVmInfo", [](const Input&, Output&, Context) { throw 7; }},
    };
    table.Bind(wmiproxy::EProxyFamily::VmMethods, handlers);
    const struct {
        const char16_t* name;
        const char* message;
        bool raisedByTable;
    } cases[] = {
        {u"hvidestroyvm", "No such machine", false},
        {u"HviCreateVm", "Provider broke", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        Output out;
        try {
            // No context is needed, because none of these handlers looks at it.
            table.Invoke(false, c.name, Input(u"<InputArguments/>"), out, nullptr);
            ADD_FAILURE() << "nothing thrown";
        } catch (const tarn::exception& e) {
            EXPECT_EQ(e.Message(), c.message);
            // A tarn::exception keeps the handler as its place of origin and gets the table as a
            // trace entry; any other std::exception is raised anew in the table, which is then its
            // location.
            const std::string frame = c.raisedByTable ? e.Location() : (e.Trace().empty() ? "" : e.Trace().back());
            EXPECT_TRUE(frame.starts_with("command_table.cpp:")) << frame;
            // The name is the one the caller used, here "hvidestroyvm", not the spelling it was
            // bound with.
            EXPECT_TRUE(frame.ends_with(std::string(",") + util::WideToUtf8(c.name))) << frame;
            if (!c.raisedByTable) {
                EXPECT_TRUE(e.Location().starts_with("proxy_server_test.cpp:")) << e.Location();
                // The table's entry is the only one, so a call layer that adds its own would show
                // here.
                EXPECT_EQ(e.Trace().size(), 1u);
            }
        } catch (const std::exception& e) {
            ADD_FAILURE() << "not a tarn::exception: " << e.what();
        }
    }
    Output out;
    EXPECT_THROW(table.Invoke(false, u"HviGetVmInfo", Input(u"<InputArguments/>"), out, nullptr), int)
        << "what is no std::exception passes unchanged";
}

// ---- what a processor logs ----

TEST_F(ProxyServer, TheRequestLinesFollowTheLoggingFlags) {
    // Not all of these may show up in the log: the develop mode lines below have no credentials
    // and no "NoLog", and mask the password.
    const std::string values =
        "<Text value='plain'/><Password value='hunter2'/><Hvi_AuthUser value='op'/><Hvi_AuthDomain value='CORP'/>"
        "<Hvi_AuthPassword value='x'/><NoLog value='false'/><Names><value Val='a'/><value Val='b'/></Names>";
    const std::string dashes(75, '-');
    std::string dotted(75, ' ');
    // A dash at every even position, so the line begins and ends with one.
    for (std::size_t i = 0; i < dotted.size(); i += 2) dotted[i] = '-';
    const struct {
        const char* name;
        std::string flags;
        std::vector<std::string> lines;  // from the first separator on
    } cases[] = {
        // The processor's first command sets its WMI time-out (the default, no limit).
        {"no develop mode",
         "",
         {dashes, "HviEnumVms", dotted, "[WmiProxy] Wmi timeout has been set to INFINITE", dotted,
          "Duration: 1.500000 sec"}},
        {"develop mode",
         "<Hvi_DevelopMode value='true'/>",
         {dashes, "HviEnumVms", "  Hvi_DevelopMode = true", "  Names = { a, b }", "  Password = ****", "  Text = plain",
          dotted, dotted, "Result", "  Hvi_RequestId = ", "  Hvi_State = Succeeded", "  Text = plain", dotted,
          "Duration: 1.500000 sec"}},
        {"no log", "<Hvi_NoLog value='true'/><Hvi_DevelopMode value='true'/>", {}},
    };
    // The order of the cases matters: the line about the WMI time-out appears only with a
    // processor's first command, so it belongs to the first case alone.
    for (const auto& c : cases) {
        capture_.receiver().clear();
        Enqueue(u"HviEnumVms", values + c.flags);
        AwaitAnswers(1);
        // Fetched only to empty the queue; the answer itself is not checked here.
        Response();
        std::vector<std::string> lines = HwpLines();
        // Skips lines that come before the request, such as the processor's start. With no
        // separator at all the range is empty, which is what the case without a log expects.
        const auto first = std::find(lines.begin(), lines.end(), dashes);
        EXPECT_EQ(std::vector<std::string>(first, lines.end()), c.lines) << c.name << "\n" << LogText();
        // Holds in all three cases, so not even develop mode prints the password's value.
        EXPECT_FALSE(Contains(LogText(), "hunter2")) << c.name;
    }
    // A failure is logged with the request, unless the request says no.
    for (const char* flags : {"", "<Hvi_NoLog value='1'/>"}) {
        capture_.receiver().clear();
        Enqueue(u"HviDestroyVm", flags);
        AwaitAnswers(1);
        Response();
        const std::string log = LogText();
        // With "Hvi_NoLog" set, both the failure's message and the command's name stay out of the
        // log; without it both are there.
        EXPECT_EQ(Contains(log, "No such machine"), *flags == 0) << log;
        EXPECT_EQ(Contains(log, "HviDestroyVm"), *flags == 0) << log;
    }
}

}  // namespace
