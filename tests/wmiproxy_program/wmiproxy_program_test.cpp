// The KorvoHvWmiProxy program itself: served over its pipe by the service's
// tool runner, its exit codes, its log and dump folders.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include "Basekit/crypto/xor/xor_cipher.h"
#include "Basekit/invoke/out_of_proc_tool.h"
#include "Basekit/proxycontract/proxy_command.h"
#include "Basekit/runtime/unicode.h"
#include "Pal/registry/registry_store.h"
#include "tests/support/test_support.h"

namespace {

using korvo::test::WhatOf;

constexpr char16_t kInstance[] = u"{5e0c7a10-2b3c-4d5e-8f60-718293a4b5c6}";

std::string ProgramPath() { return std::string(KORVO_BUILD_DIR) + "/KorvoHvWmiProxy/program/KorvoHvWmiProxy"; }

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string Ciphered(const std::u16string& text) {
    return util::WideToUtf8(cryptlib::CXorCipher(cryptlib::CredentialKey()).Encrypt(text));
}

// Starts the program with its arguments (the test executable becomes it).
KORVO_TEST_CHILD(proxy_program) {
    std::vector<char*> argv;
    std::vector<std::string> all{ProgramPath()};
    all.insert(all.end(), args.begin(), args.end());
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(all[0].c_str(), argv.data());
    return 99;
}

class WmiProxyProgram : public ::testing::Test {
protected:
    WmiProxyProgram() { std::filesystem::create_directories(root_.Path() + "/C/Logs"); }

    std::string ReadLog(const std::string& name = "proxy.log") const {
        std::ifstream in(root_.Path() + "/C/Logs/" + name);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    static void SetSetting(const std::string& line) {
        std::string error;
        ASSERT_EQ(pal::registry::ImportRegText("Windows Registry Editor Version 5.00\r\n\r\n"
                                               "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvo\\Korvo Backup ViDuzaviveded]\r\n" +
                                                   line + "\r\n",
                                               &error),
                  0)
            << error;
    }
    // Runs the program to its end; its exit code.
    static int Run(const std::vector<std::string>& args) {
        korvo::test::ChildProcess child("proxy_program", args);
        int code = -1;
        EXPECT_TRUE(child.WaitFor(60000, code)) << "the program did not end";
        return code;
    }

    korvo::test::ScopedHostRoot root_;
};

std::u16string Value(const std::u16string& output, const std::string& name) {
    wrap::CInvokeOutputArgs args(output);
    if (!args.FindArgument(name).node) return u"<absent>";
    return args.GetValueText(name);
}

TEST_F(WmiProxyProgram, ServesTheToolRunnerUntilItClosesThePipe) {
    auto tool = wrap::COutOfProcTool::Create(kInstance, u"KorvoHvWmiProxy", util::Utf8ToWide(ProgramPath()),
                                             u"C:\\Logs\\proxy.log");
    const std::string init = "<InputArguments><Hvi_ServiceId value='" + util::WideToUtf8(kInstance) +
                             "'/><Hvi_Host value='backup01'/><Hvi_Process value='4242'/><Hvi_AuthDomain value='" +
                             Ciphered(u"CORP") + "'/><Hvi_AuthUser value='" + Ciphered(u"operator") +
                             "'/><Hvi_AuthPassword value='" + Ciphered(u"secret") + "'/></InputArguments>";
    EXPECT_EQ(Value(tool->Invoke(u"ProxyProcess_Initialize", util::Utf8ToWide(init)), "Hvi_State"), u"Succeeded");
    EXPECT_EQ(Value(tool->Invoke(u"ProxyProcess_IsAlive", u"<InputArguments/>"), "Hvi_State"), u"Succeeded");

    // A command: queued at once, its answer fetched later.
    const std::u16string queued = tool->Invoke(
        u"HviNoSuchCommand", u"<InputArguments><Hvi_RequestId value='00000a000000002f'/></InputArguments>");
    EXPECT_EQ(Value(queued, "Hvi_State"), u"Enqueued");
    std::u16string answer;
    for (int i = 0; i < 2000; ++i) {
        answer = tool->Invoke(u"ProxyProcess_GetResponse", u"<InputArguments/>");
        if (Value(answer, "Hvi_Exception") != u"Failed to get response: Empty queue") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(Value(answer, "Hvi_State"), u"ProcessingFailed");
    EXPECT_EQ(Value(answer, "Hvi_RequestId"), u"00000a000000002f");
    EXPECT_TRUE(Contains(util::WideToUtf8(Value(answer, "Hvi_Exception")),
                         "Failed to process undefined [WmiProxy]::HviNoSuchCommand method"));

    // Requests of the wrong form and input that is no XML are answered with
    // errors, and the loop goes on.
    EXPECT_TRUE(Contains(WhatOf([&] { tool->Invoke(u"X yyy", u"<InputArguments/>"); }),
                         "Unknown type of request: 'cmd:X yyy xml:<InputArguments/>'."));
    EXPECT_TRUE(Contains(WhatOf([&] { tool->Invoke(u"ProxyProcess_IsAlive", u"not xml"); }), "XML error: ["));
    EXPECT_EQ(Value(tool->Invoke(u"ProxyProcess_IsAlive", u"<InputArguments/>"), "Hvi_State"), u"Succeeded");

    HANDLE child = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, tool->ProcessId());
    ASSERT_NE(child, nullptr);
    tool.reset();
    ASSERT_EQ(WaitForSingleObject(child, 60000), WAIT_OBJECT_0);
    DWORD code = 1;
    EXPECT_TRUE(GetExitCodeProcess(child, &code));
    CloseHandle(child);
    EXPECT_EQ(code, 0u);
    const std::string log = ReadLog();
    for (const char* line : {"Leaving dispatch loop.", "Closing pipe invoke server.", "Process finished normally."})
        EXPECT_TRUE(Contains(log, line)) << line << "\n" << log;
    EXPECT_LT(log.find("Leaving dispatch loop."), log.find("Closing pipe invoke server."));
    // The credentials are never written.
    EXPECT_FALSE(Contains(log, Ciphered(u"secret"))) << log;
}

TEST_F(WmiProxyProgram, FailuresBeforeServingEndTheProgramWithMinusOne) {
    SetSetting("\"ProxyClientWaitMs\"=dword:00000032");
    const std::string log = "C:\\Logs\\proxy.log";
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string logged;
    };
    const Case cases[] = {
        {"no client within the wait",
         {"--pipemode", "--pipename", "korvo_nobody_comes", "--logname", log, "-log", log},
         "Timed out until client to connect."},
        {"neither mode", {"--logname", log, "-log", log}, "Tool was not started in pipe or stdio mode."},
        {"no log name", {"--pipemode", "--pipename", "p", "-log", log}, "boost::bad_any_cast"},
        {"-verbose", {"--stdiomode", "--logname", log, "-log", log, "-verbose"}, "unrecognised option '-verbose'"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(root_.Path() + "/C/Logs/proxy.log");
        EXPECT_EQ(Run(c.args), 255) << c.what;
        const std::string text = ReadLog();
        EXPECT_TRUE(Contains(text, c.logged)) << c.what << "\n" << text;
        EXPECT_FALSE(Contains(text, "Process finished normally.")) << c.what;
    }
}

TEST_F(WmiProxyProgram, TheLogSwitchChoosesTheLogFileInAnyCase) {
    std::filesystem::create_directories(root_.Path() + "/C/x");
    for (const char* option : {"-log", "-LOG"}) {
        std::filesystem::remove(root_.Path() + "/C/x/proxy.log");
        // The option parser knows only the lower-case switch, but the log is
        // opened before it runs.
        const int code = Run({"--stdiomode", "--logname", "C:\\Logs\\other.log", option, "C:\\x\\proxy.log"});
        std::ifstream in(root_.Path() + "/C/x/proxy.log");
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const bool lower = std::string(option) == "-log";
        EXPECT_TRUE(Contains(text, lower ? "Process finished normally." : "unrecognised option '-LOG'"))
            << option << "\n"
            << text;
        EXPECT_EQ(code, lower ? 0 : 255) << option;
        EXPECT_FALSE(std::filesystem::exists(root_.Path() + "/C/Logs/other.log")) << option;
    }
}

TEST_F(WmiProxyProgram, AFatalSignalWritesADumpIntoTheLogFolder) {
    std::filesystem::create_directories(root_.Path() + "/C/x");
    korvo::test::ChildProcess child("proxy_program", {"--pipemode", "--pipename", "korvo_waits_for_ever", "--logname",
                                                      "C:\\x\\proxy.log", "-log", "C:\\x\\proxy.log"});
    // Once it waits for its client, the crash filter is in place.
    std::string log;
    for (int i = 0; i < 3000 && !Contains(log, "Waiting input connection."); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream in(root_.Path() + "/C/x/proxy.log");
        log.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    ASSERT_TRUE(Contains(log, "Waiting input connection.")) << log;
    ASSERT_EQ(::kill(child.Pid(), SIGSEGV), 0);
    int code = 0;
    ASSERT_TRUE(child.WaitFor(120000, code));
    std::vector<std::string> dumps;
    for (const auto& entry : std::filesystem::directory_iterator(root_.Path() + "/C/x"))
        if (entry.path().filename().string().rfind("HVI", 0) == 0) dumps.push_back(entry.path().filename().string());
    ASSERT_EQ(dumps.size(), 1u) << log;
    EXPECT_EQ(dumps[0].rfind("HVI_crash_", 0), 0u) << dumps[0];
    EXPECT_GT(std::filesystem::file_size(root_.Path() + "/C/x/" + dumps[0]), 0u);
}

}  // namespace
