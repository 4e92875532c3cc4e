#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "Basekit/logging/log_section.h"
#include "Basekit/logging/memory_receiver.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/synch/win_handle.h"
#include "Basekit/win/process/clusapi_loader.h"
#include "Basekit/win/process/win_process_info.h"
#include "Pal/cmdline/cmdline.h"
#include "tests/support/test_support.h"

namespace {

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

KORVO_TEST_CHILD(linger) {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    ::pause();
    return 0;
}

// Starts a child role of this test executable.
void StartRole(win::CWinProcessInfo& info, const std::string& role) {
    std::u16string line = pal::cmdline::JoinCommandLine({Wide(korvo::test::SelfExe()), u"--korvo-child", Wide(role)});
    STARTUPINFOW si{};
    si.cb = sizeof si;
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, info.get()));
}

TEST(CWinProcessInfo, WaitsForTheEndOfTheProcess) {
    win::CWinProcessInfo info;
    StartRole(info, "linger");
    EXPECT_NE(info.dwProcessId, 0u);
    EXPECT_FALSE(info.WaitForExit(0));

    auto duplicate = info.DuplicateProcessHandle();
    EXPECT_EQ(GetProcessId(duplicate->get()), info.dwProcessId);
    EXPECT_NE(duplicate->get(), info.hProcess);

    ASSERT_TRUE(TerminateProcess(info.hProcess, 4));
    EXPECT_TRUE(info.WaitForExit(static_cast<std::int32_t>(INFINITE)));
    EXPECT_TRUE(info.WaitForExit(0));
    // The duplicate sees the same process.
    EXPECT_EQ(WaitForSingleObject(duplicate->get(), 0), WAIT_OBJECT_0);

    // Release closes both handles and clears them.
    const HANDLE process = info.hProcess, thread = info.hThread;
    info.Release();
    EXPECT_EQ(info.hProcess, nullptr);
    EXPECT_EQ(info.hThread, nullptr);
    EXPECT_FALSE(CloseHandle(process));
    EXPECT_FALSE(CloseHandle(thread));
}

TEST(CWinProcessInfo, InvalidHandlesAreNeitherClosedNorCleared) {
    win::CWinProcessInfo info;
    info.hProcess = INVALID_HANDLE_VALUE;
    info.hThread = INVALID_HANDLE_VALUE;
    info.Release();
    EXPECT_EQ(info.hProcess, INVALID_HANDLE_VALUE);
    EXPECT_EQ(info.hThread, INVALID_HANDLE_VALUE);
}

TEST(CWinProcessInfo, FailuresCarryTheirTexts) {
    win::CWinProcessInfo info;
    info.hProcess = reinterpret_cast<HANDLE>(0x7FFC);
    info.dwProcessId = 77;
    try {
        info.WaitForExit(0);
        FAIL() << "no exception";
    } catch (const exc::win_sys_exc_t& e) {
        EXPECT_EQ(e.code(), static_cast<std::int32_t>(ERROR_INVALID_HANDLE));
        EXPECT_NE(std::string(e.what()).find("--tr:Failed to check whether process '77' finished."), std::string::npos)
            << e.what();
    }
    try {
        info.DuplicateProcessHandle();
        FAIL() << "no exception";
    } catch (const exc::win_sys_exc_t& e) {
        const std::string text = e.what();
        EXPECT_EQ(text.find("The handle is invalid.\nFailed to duplicate handle.\n"), 0u) << text;
        EXPECT_NE(text.find("--tr:Failed to duplicate process handle."), std::string::npos) << text;
    }
    info.hProcess = nullptr;
}

// The cluster loader runs in child processes, one per module path, because a
// loaded module stays loaded for the life of its process.
std::string LoadTwice() {
    logging::scoped_log_capture_t capture;
    std::string out;
    for (int i = 0; i < 2; ++i) {
        try {
            win::cluster::LoadClusApi();
            out += "loaded;";
        } catch (const exc::win_sys_exc_t& e) {
            // The system's text of the code, then the message.
            const std::string text = e.what();
            const auto first = text.find('\n');
            out += text.substr(first + 1, text.find('\n', first + 1) - first - 1) + " code " +
                   std::to_string(e.code()) + ";";
        }
    }
    std::size_t logged = 0;
    for (const auto& line : capture.receiver().lines())
        if (line.find("Loading clusapi.dll ...") != std::string::npos) ++logged;
    return out + " logged " + std::to_string(logged);
}

KORVO_TEST_CHILD(cluster_absent) {
    const std::string result = LoadTwice();
    std::fprintf(stderr, "%s\n", result.c_str());
    return result == "Failed to load module clusapi.dll code 126;Failed to load module clusapi.dll code 126; logged 2"
               ? 0
               : 1;
}

KORVO_TEST_CHILD(cluster_partial) {
    const std::string expected =
        "Failed to load method 'ClusterRegQueryValue' from clusapi.dll code 127;"
        "Failed to load method 'ClusterRegQueryValue' from clusapi.dll code 127; logged 2";
    const std::string result = LoadTwice();
    std::fprintf(stderr, "%s\n", result.c_str());
    return result == expected ? 0 : 1;
}

KORVO_TEST_CHILD(cluster_present) {
    logging::scoped_log_capture_t capture;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([] { win::cluster::DynCloseCluster(nullptr); });
    for (auto& t : threads) t.join();
    std::size_t logged = 0;
    for (const auto& line : capture.receiver().lines())
        if (line.find("Loading clusapi.dll ...") != std::string::npos) ++logged;
    if (logged != 1) return 1;
    // The simulated host is no cluster node.
    const auto& api = win::cluster::ClusApi();
    SetLastError(0);
    if (api.OpenCluster(nullptr) != nullptr || GetLastError() != 1722) return 2;
    SetLastError(0);
    if (win::cluster::DynCloseClusterResource(nullptr) || GetLastError() != ERROR_INVALID_HANDLE) return 3;
    return 0;
}

class ScopedModulePath {
public:
    explicit ScopedModulePath(const std::string& path) { ::setenv("KORVO_MODULE_PATH", path.c_str(), 1); }
    ~ScopedModulePath() { ::unsetenv("KORVO_MODULE_PATH"); }
};

TEST(LoadClusApi, FollowsTheModulesOfTheHost) {
    korvo::test::ScopedHostRoot emptyFolder;
    const struct {
        std::string role;
        std::string modulePath;
    } cases[] = {
        {"cluster_absent", emptyFolder.Path()},
        {"cluster_partial", std::string(KORVO_BUILD_DIR) + "/modules-partial"},
        {"cluster_present", std::string(KORVO_BUILD_DIR) + "/modules"},
    };
    for (const auto& c : cases) {
        ScopedModulePath path(c.modulePath);
        korvo::test::ChildProcess child(c.role);
        EXPECT_EQ(child.Wait(), 0) << c.role;
    }
}

}  // namespace
