#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Pal/base/lasterror.h"
#include "Pal/base/winerror.h"
#include "Pal/files/hostpaths.h"
#include "Pal/hostroot/hostroot.h"
#include "Pal/registry/registry_store.h"
#include "Pal/registry/winreg.h"
#include "Pal/services/service_control.h"
#include "Pal/services/state.h"
#include "Pal/services/winsvc.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;

std::string SampleHostFile(const char* name) {
    return (fs::path(__FILE__).parent_path() / "../../HostSim/fixtures/sample-host" / name).string();
}

class Scm : public ::testing::Test {
protected:
    Scm() {
        std::string err;
        EXPECT_EQ(pal::registry::ImportRegFile(SampleHostFile("registry-services.reg"), &err), 0) << err;
        manager_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        EXPECT_NE(manager_, nullptr);
    }
    ~Scm() override {
        for (SC_HANDLE h : handles_) CloseServiceHandle(h);
        CloseServiceHandle(manager_);
    }

    // Creates a file "C:\\..." under the host root.
    void PutFile(const std::string& windowsPath) {
        std::string rel = windowsPath.substr(3);
        for (auto& c : rel)
            if (c == '\\') c = '/';
        const fs::path file = fs::path(root_.Path()) / "C" / rel;
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "image";
    }

    SC_HANDLE Keep(SC_HANDLE h) {
        if (h) handles_.push_back(h);
        return h;
    }
    SC_HANDLE CreateDriver(const char16_t* name, const char16_t* image, DWORD start = SERVICE_DEMAND_START,
                           const char16_t* deps = u"FltMgr\0") {
        return Keep(CreateServiceW(manager_, name, nullptr, SERVICE_ALL_ACCESS, SERVICE_FILE_SYSTEM_DRIVER, start,
                                   SERVICE_ERROR_NORMAL, image, u"FSFilter Top", nullptr, deps, nullptr, nullptr));
    }
    SC_HANDLE CreateWin32(const char16_t* name, const char16_t* image) {
        return Keep(CreateServiceW(manager_, name, nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                   SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, image, nullptr, nullptr, nullptr,
                                   nullptr, nullptr));
    }
    SC_HANDLE Open(const char16_t* name, DWORD access = SERVICE_ALL_ACCESS) {
        return Keep(OpenServiceW(manager_, name, access));
    }
    static DWORD State(SC_HANDLE h) {
        SERVICE_STATUS s{};
        EXPECT_TRUE(QueryServiceStatus(h, &s));
        return s.dwCurrentState;
    }
    static DWORD Stop(SC_HANDLE h, SERVICE_STATUS* out = nullptr) {
        SERVICE_STATUS s{};
        SetLastError(0);
        const BOOL ok = ControlService(h, SERVICE_CONTROL_STOP, &s);
        if (out) *out = s;
        return ok ? 0 : GetLastError();
    }
    static DWORD Start(SC_HANDLE h) {
        SetLastError(0);
        return StartServiceW(h, 0, nullptr) ? 0 : GetLastError();
    }
    static bool KeyExists(const std::u16string& name) {
        HKEY k = nullptr;
        const std::u16string path = u"SYSTEM\\CurrentControlSet\\Services\\" + name;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &k) != 0) return false;
        RegCloseKey(k);
        return true;
    }
    static std::u16string RegText(const std::u16string& name, const char16_t* value, DWORD* type = nullptr) {
        HKEY k = nullptr;
        const std::u16string path = u"SYSTEM\\CurrentControlSet\\Services\\" + name;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &k) != 0) return u"<no key>";
        char16_t buf[512] = {};
        DWORD size = sizeof(buf) - 2, t = 0;
        const LONG rc = RegQueryValueExW(k, value, nullptr, &t, reinterpret_cast<LPBYTE>(buf), &size);
        RegCloseKey(k);
        if (type) *type = t;
        if (rc != 0) return u"<no value>";
        std::u16string text(buf, size / 2);
        if (t != REG_MULTI_SZ) text.resize(std::char_traits<char16_t>::length(text.c_str()));
        return text;
    }

    korvo::test::ScopedHostRoot root_;
    SC_HANDLE manager_ = nullptr;
    std::vector<SC_HANDLE> handles_;
};

constexpr char16_t kDriverImage[] = u"\\SystemRoot\\System32\\drivers\\KorvoFCT.sys";

TEST_F(Scm, ADriverIsCreatedStartedQueriedStoppedAndDeleted) {
    PutFile("C:\\Windows\\System32\\drivers\\KorvoFCT.sys");
    SC_HANDLE h = Keep(CreateServiceW(manager_, u"KorvoFCT", u"Korvo CT Mini-Filter Driver", GENERIC_ALL,
                                      SERVICE_FILE_SYSTEM_DRIVER, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                      kDriverImage, u"FSFilter Top", nullptr, u"FltMgr\0", nullptr, nullptr));
    ASSERT_NE(h, nullptr) << GetLastError();

    // The registry keeps the service as Windows does.
    DWORD type = 0;
    EXPECT_EQ(RegText(u"KorvoFCT", u"ImagePath", &type), kDriverImage);
    EXPECT_EQ(type, REG_EXPAND_SZ);
    EXPECT_EQ(RegText(u"KorvoFCT", u"DependOnService", &type), std::u16string(u"FltMgr\0\0", 8));
    EXPECT_EQ(type, REG_MULTI_SZ);
    EXPECT_EQ(RegText(u"korvofct", u"Group"), u"FSFilter Top");
    EXPECT_EQ(RegText(u"KorvoFCT", u"DisplayName"), u"Korvo CT Mini-Filter Driver");
    EXPECT_EQ(RegText(u"KorvoFCT", u"ObjectName"), u"<no value>") << "drivers run as no account";

    SERVICE_STATUS status{};
    ASSERT_TRUE(QueryServiceStatus(h, &status));
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(status.dwServiceType, SERVICE_FILE_SYSTEM_DRIVER);
    EXPECT_EQ(status.dwWin32ExitCode, ERROR_SERVICE_NEVER_STARTED);

    EXPECT_EQ(Start(h), 0u);
    ASSERT_TRUE(QueryServiceStatus(h, &status));
    EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING) << "a driver runs as soon as it is started";
    EXPECT_EQ(status.dwControlsAccepted, SERVICE_ACCEPT_STOP);
    EXPECT_EQ(Start(h), ERROR_SERVICE_ALREADY_RUNNING);

    EXPECT_EQ(Stop(h, &status), 0u);
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(State(h), SERVICE_STOPPED);
    EXPECT_EQ(Stop(h, &status), ERROR_SERVICE_NOT_ACTIVE);
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);

    ASSERT_TRUE(DeleteService(h));
    EXPECT_FALSE(KeyExists(u"KorvoFCT")) << "a stopped service goes at once";
    SetLastError(0);
    EXPECT_FALSE(DeleteService(h));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
    EXPECT_EQ(Start(h), ERROR_SERVICE_MARKED_FOR_DELETE);
    SetLastError(0);
    EXPECT_EQ(OpenServiceW(manager_, u"KorvoFCT", SERVICE_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
}

TEST_F(Scm, CreationErrors) {
    PutFile("C:\\Windows\\System32\\drivers\\a.sys");
    ASSERT_NE(CreateDriver(u"DrvA", u"system32\\drivers\\a.sys"), nullptr);
    struct Case {
        const char* what;
        const char16_t* name;
        DWORD type, start;
        const char16_t* image;
        const char16_t* display;
        DWORD error;
    } cases[] = {
        {"same name", u"DrvA", SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START, u"x.sys", nullptr, ERROR_SERVICE_EXISTS},
        {"same name in other case", u"drva", SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START, u"x.sys", nullptr,
         ERROR_SERVICE_EXISTS},
        {"display name of another", u"DrvB", SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START, u"x.sys", u"DRVA",
         ERROR_DUPLICATE_SERVICE_NAME},
        {"name with a backslash", u"a\\b", SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START, u"x.sys", nullptr,
         ERROR_INVALID_NAME},
        {"empty name", u"", SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START, u"x.sys", nullptr, ERROR_INVALID_NAME},
        {"no image", u"DrvC", SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START, nullptr, nullptr, ERROR_INVALID_PARAMETER},
        {"unknown type", u"DrvC", 0x4, SERVICE_DEMAND_START, u"x.sys", nullptr, ERROR_INVALID_PARAMETER},
        {"boot start of a Win32 service", u"SvcC", SERVICE_WIN32_OWN_PROCESS, SERVICE_BOOT_START, u"C:\\x.exe", nullptr,
         ERROR_INVALID_PARAMETER},
        {"start type out of range", u"DrvC", SERVICE_KERNEL_DRIVER, 5, u"x.sys", nullptr, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SetLastError(0);
        EXPECT_EQ(Keep(CreateServiceW(manager_, c.name, c.display, SERVICE_ALL_ACCESS, c.type, c.start,
                                      SERVICE_ERROR_NORMAL, c.image, nullptr, nullptr, nullptr, nullptr, nullptr)),
                  nullptr)
            << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
    SC_HANDLE readOnly = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SetLastError(0);
    EXPECT_EQ(
        CreateServiceW(readOnly, u"DrvD", nullptr, SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START,
                       SERVICE_ERROR_NORMAL, u"x.sys", nullptr, nullptr, nullptr, nullptr, nullptr),
        nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseServiceHandle(readOnly);
    EXPECT_FALSE(KeyExists(u"DrvB"));
    EXPECT_FALSE(KeyExists(u"DrvC"));
}

TEST_F(Scm, StartErrors) {
    PutFile("C:\\Windows\\System32\\drivers\\ok.sys");
    ASSERT_NE(CreateDriver(u"NoImage", u"system32\\drivers\\missing.sys"), nullptr);
    ASSERT_NE(CreateDriver(u"Disabled", u"system32\\drivers\\ok.sys", SERVICE_DISABLED), nullptr);
    ASSERT_NE(CreateDriver(u"LostDependency", u"system32\\drivers\\ok.sys", SERVICE_DEMAND_START, u"Gone\0"), nullptr);
    ASSERT_NE(CreateDriver(u"LoopA", u"system32\\drivers\\ok.sys", SERVICE_DEMAND_START, u"LoopB\0"), nullptr);
    ASSERT_NE(CreateDriver(u"LoopB", u"system32\\drivers\\ok.sys", SERVICE_DEMAND_START, u"LoopA\0"), nullptr);
    ASSERT_NE(CreateDriver(u"NeedsNoImage", u"system32\\drivers\\ok.sys", SERVICE_DEMAND_START, u"NoImage\0"), nullptr);
    struct Case {
        const char16_t* name;
        DWORD error;
    } cases[] = {
        {u"NoImage", ERROR_FILE_NOT_FOUND},
        {u"Disabled", ERROR_SERVICE_DISABLED},
        {u"LostDependency", ERROR_SERVICE_DEPENDENCY_DELETED},
        {u"LoopA", ERROR_CIRCULAR_DEPENDENCY},
        {u"NeedsNoImage", ERROR_SERVICE_DEPENDENCY_FAIL},
    };
    for (const Case& c : cases) {
        SC_HANDLE h = Open(c.name);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(Start(h), c.error) << std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name));
        EXPECT_EQ(State(h), SERVICE_STOPPED);
    }
    SC_HANDLE queryOnly = Open(u"Disabled", SERVICE_QUERY_STATUS);
    EXPECT_EQ(Start(queryOnly), ERROR_ACCESS_DENIED);
    EXPECT_EQ(Start(reinterpret_cast<SC_HANDLE>(manager_)), ERROR_INVALID_HANDLE);
}

TEST_F(Scm, OpeningNeedsAServiceKeyWithAType) {
    std::string err;
    ASSERT_EQ(pal::registry::ImportRegText("Windows Registry Editor Version 5.00\r\n\r\n"
                                           "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\NotAService]\r\n"
                                           "\"Start\"=dword:00000003\r\n",
                                           &err),
              0);
    for (const char16_t* name : {u"NotAService", u"Nothing"}) {
        SetLastError(0);
        EXPECT_EQ(OpenServiceW(manager_, name, SERVICE_ALL_ACCESS), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
    }
    EXPECT_NE(Open(u"fltmgr"), nullptr) << "names compare without case";
}

TEST_F(Scm, TheHostsOwnServicesRunAsTheirStartTypeSays) {
    EXPECT_EQ(State(Open(u"FltMgr")), SERVICE_RUNNING) << "a boot driver runs";
    EXPECT_EQ(pal::services::PeekRunState(u"FltMgr"), SERVICE_RUNNING);
    EXPECT_EQ(pal::services::PeekRunState(u"Nothing"), std::nullopt);
}

TEST_F(Scm, AWin32ServiceIsPendingForAQueryAfterStartAndStop) {
    PutFile("C:\\Program Files\\Tool\\tool.exe");
    SC_HANDLE h = CreateWin32(u"ToolSvc", u"\"C:\\Program Files\\Tool\\tool.exe\" -service");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(RegText(u"ToolSvc", u"ObjectName"), u"LocalSystem");
    EXPECT_EQ(Start(h), 0u);
    SERVICE_STATUS s{};
    EXPECT_EQ(Stop(h, &s), ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
    EXPECT_EQ(s.dwCurrentState, SERVICE_START_PENDING);
    ASSERT_TRUE(QueryServiceStatus(h, &s));
    EXPECT_EQ(s.dwCurrentState, SERVICE_START_PENDING);
    EXPECT_EQ(s.dwControlsAccepted, 0u);
    EXPECT_GT(s.dwWaitHint, 0u);
    EXPECT_EQ(State(h), SERVICE_RUNNING);

    EXPECT_EQ(Stop(h, &s), 0u);
    EXPECT_EQ(s.dwCurrentState, SERVICE_STOP_PENDING);
    EXPECT_EQ(State(h), SERVICE_STOP_PENDING);
    EXPECT_EQ(State(h), SERVICE_STOPPED);
}

TEST_F(Scm, PendingQueriesCanBeSetAndCheckpointsAdvance) {
    PutFile("C:\\Windows\\System32\\drivers\\slow.sys");
    SC_HANDLE h = CreateDriver(u"Slow", u"system32\\drivers\\slow.sys");
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(pal::services::SetPendingQueries(u"slow", 3, 2));
    EXPECT_EQ(Start(h), 0u);
    for (DWORD i = 1; i <= 3; ++i) {
        SERVICE_STATUS s{};
        ASSERT_TRUE(QueryServiceStatus(h, &s));
        EXPECT_EQ(s.dwCurrentState, SERVICE_START_PENDING);
        EXPECT_EQ(s.dwCheckPoint, i);
    }
    EXPECT_EQ(State(h), SERVICE_RUNNING);
    EXPECT_EQ(Stop(h), 0u);
    EXPECT_EQ(State(h), SERVICE_STOP_PENDING);
    EXPECT_EQ(State(h), SERVICE_STOP_PENDING);
    EXPECT_EQ(State(h), SERVICE_STOPPED);

    ASSERT_TRUE(pal::services::SetRunState(u"Slow", SERVICE_STOP_PENDING, -1));
    for (int i = 0; i < 50; ++i) ASSERT_EQ(State(h), SERVICE_STOP_PENDING);
    EXPECT_EQ(Stop(h), ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
    EXPECT_FALSE(pal::services::SetRunState(u"Nothing", SERVICE_RUNNING));
}

TEST_F(Scm, ADriverWithRunningDependentsIsNotStopped) {
    PutFile("C:\\Windows\\System32\\drivers\\base.sys");
    SC_HANDLE base = CreateDriver(u"Base", u"system32\\drivers\\base.sys");
    SC_HANDLE top = CreateDriver(u"Top", u"system32\\drivers\\base.sys", SERVICE_DEMAND_START, u"Base\0");
    ASSERT_TRUE(base && top);
    EXPECT_EQ(Start(top), 0u);
    EXPECT_EQ(State(base), SERVICE_RUNNING) << "dependencies start first";
    EXPECT_EQ(Stop(base), ERROR_DEPENDENT_SERVICES_RUNNING);
    EXPECT_EQ(Stop(top), 0u);
    EXPECT_EQ(Stop(base), 0u);
}

TEST_F(Scm, ARunningServiceIsDeletedWhenItStops) {
    PutFile("C:\\Windows\\System32\\drivers\\d.sys");
    SC_HANDLE h = CreateDriver(u"Del", u"system32\\drivers\\d.sys");
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(Start(h), 0u);
    ASSERT_TRUE(DeleteService(h));
    EXPECT_TRUE(KeyExists(u"Del"));
    SetLastError(0);
    EXPECT_EQ(CreateDriver(u"Del", u"system32\\drivers\\d.sys"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
    DWORD needed = 0;
    EXPECT_FALSE(ChangeServiceConfigW(h, SERVICE_NO_CHANGE, SERVICE_AUTO_START, SERVICE_NO_CHANGE, nullptr, nullptr,
                                      nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
    EXPECT_FALSE(QueryServiceConfigW(h, nullptr, 0, &needed));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER) << "its configuration is still there";

    EXPECT_EQ(Stop(h), 0u);
    EXPECT_FALSE(KeyExists(u"Del"));
    SC_HANDLE again = CreateDriver(u"Del", u"system32\\drivers\\d.sys");
    ASSERT_NE(again, nullptr) << "the name is free again";
    EXPECT_EQ(Start(h), ERROR_SERVICE_MARKED_FOR_DELETE) << "the old handle does not reach the new service";
    EXPECT_EQ(State(h), SERVICE_STOPPED);
    EXPECT_EQ(Start(again), 0u);
}

TEST_F(Scm, ConfigurationIsReadAndChanged) {
    PutFile("C:\\Windows\\System32\\drivers\\c.sys");
    SC_HANDLE h = CreateDriver(u"Conf", u"system32\\drivers\\c.sys");
    ASSERT_NE(h, nullptr);
    DWORD needed = 0;
    SetLastError(0);
    EXPECT_FALSE(QueryServiceConfigW(h, nullptr, 0, &needed));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    std::vector<BYTE> buf(needed);
    EXPECT_FALSE(QueryServiceConfigW(h, reinterpret_cast<LPQUERY_SERVICE_CONFIGW>(buf.data()), needed - 1, &needed));
    ASSERT_TRUE(QueryServiceConfigW(h, reinterpret_cast<LPQUERY_SERVICE_CONFIGW>(buf.data()), needed, &needed));
    auto* c = reinterpret_cast<LPQUERY_SERVICE_CONFIGW>(buf.data());
    EXPECT_EQ(c->dwServiceType, SERVICE_FILE_SYSTEM_DRIVER);
    EXPECT_EQ(c->dwStartType, SERVICE_DEMAND_START);
    EXPECT_EQ(c->dwErrorControl, SERVICE_ERROR_NORMAL);
    EXPECT_EQ(std::u16string(c->lpBinaryPathName), u"system32\\drivers\\c.sys");
    EXPECT_EQ(std::u16string(c->lpLoadOrderGroup), u"FSFilter Top");
    EXPECT_EQ(std::u16string(c->lpDependencies, 8), std::u16string(u"FltMgr\0\0", 8));
    EXPECT_EQ(std::u16string(c->lpDisplayName), u"Conf");
    EXPECT_EQ(std::u16string(c->lpServiceStartName), u"");

    ASSERT_TRUE(ChangeServiceConfigW(h, SERVICE_NO_CHANGE, SERVICE_SYSTEM_START, SERVICE_NO_CHANGE, nullptr, nullptr,
                                     nullptr, u"\0", nullptr, nullptr, nullptr));
    needed = 0;
    QueryServiceConfigA(h, nullptr, 0, &needed);
    std::vector<BYTE> abuf(needed);
    ASSERT_TRUE(QueryServiceConfigA(h, reinterpret_cast<LPQUERY_SERVICE_CONFIGA>(abuf.data()), needed, &needed));
    auto* a = reinterpret_cast<LPQUERY_SERVICE_CONFIGA>(abuf.data());
    EXPECT_EQ(a->dwStartType, SERVICE_SYSTEM_START);
    EXPECT_EQ(a->dwServiceType, SERVICE_FILE_SYSTEM_DRIVER) << "unchanged";
    EXPECT_EQ(std::string(a->lpBinaryPathName), "system32\\drivers\\c.sys");
    EXPECT_EQ(a->lpDependencies[0], '\0') << "an empty list clears the dependencies";

    SetLastError(0);
    EXPECT_FALSE(ChangeServiceConfigW(h, SERVICE_WIN32_OWN_PROCESS, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr,
                                      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr))
        << "a Win32 service cannot have the system start type";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    SC_HANDLE readOnly = Open(u"Conf", SERVICE_QUERY_CONFIG);
    EXPECT_FALSE(ChangeServiceConfigW(readOnly, SERVICE_NO_CHANGE, SERVICE_DISABLED, SERVICE_NO_CHANGE, nullptr,
                                      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(Scm, OnlyTheLocalActiveDatabaseOpens) {
    SetLastError(0);
    EXPECT_EQ(OpenSCManagerW(u"\\\\other", nullptr, SC_MANAGER_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(RPC_S_SERVER_UNAVAILABLE));
    EXPECT_EQ(OpenSCManagerW(nullptr, u"ServicesFailed", SC_MANAGER_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_DATABASE_DOES_NOT_EXIST);
    SC_HANDLE m = OpenSCManagerA("", "ServicesActive", SC_MANAGER_CONNECT);
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(CloseServiceHandle(m));
    EXPECT_FALSE(CloseServiceHandle(m));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

KORVO_TEST_CHILD(stop_service) {
    SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE s = m ? OpenServiceA(m, args.at(0).c_str(), SERVICE_ALL_ACCESS) : nullptr;
    if (!s) return 2;
    SERVICE_STATUS st{};
    if (!QueryServiceStatus(s, &st) || st.dwCurrentState != SERVICE_RUNNING) return 3;
    if (!ControlService(s, SERVICE_CONTROL_STOP, &st)) return 4;
    CloseServiceHandle(s);
    CloseServiceHandle(m);
    return 0;
}

TEST_F(Scm, TheProcessesOfTheHostShareRunStates) {
    PutFile("C:\\Windows\\System32\\drivers\\shared.sys");
    SC_HANDLE h = CreateDriver(u"Shared", u"system32\\drivers\\shared.sys");
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(Start(h), 0u);
    korvo::test::ChildProcess child("stop_service", {"Shared"});
    ASSERT_EQ(child.Wait(), 0);
    EXPECT_EQ(State(h), SERVICE_STOPPED);
}

// Writes the run states of many services and ends, its connection closed.
KORVO_TEST_CHILD(fill_run_states) {
    namespace detail = pal::services::detail;
    DWORD error = 0;
    auto db = detail::StateDb::Current(error);
    if (!db) return 2;
    return static_cast<int>(db->Run([](detail::StateTx& tx) -> DWORD {
        for (int i = 0; i < 300; ++i) {
            std::u16string name = u"SERVICE";
            for (char c : std::to_string(i)) name += static_cast<char16_t>(c);
            tx.Put(name, detail::RunRow{});
        }
        return 0;
    }));
}

TEST(ScmStore, ADamagedRunStateDatabaseFailsTheOpeningWithTheCorruptFileError) {
    for (const auto damage :
         {korvo::test::Damage::CutInHeader, korvo::test::Damage::CutInHalf, korvo::test::Damage::Garbled}) {
        SCOPED_TRACE(korvo::test::NameOf(damage));
        korvo::test::ScopedHostRoot root;
        korvo::test::ChildProcess child("fill_run_states");
        ASSERT_EQ(child.Wait(), 0);
        const std::string store = pal::hostroot::ServicesStore();
        fs::remove(store + "-wal");
        fs::remove(store + "-shm");
        korvo::test::DamageFile(store, damage);
        for (int round = 0; round < 2; ++round) {
            SetLastError(0);
            EXPECT_EQ(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS), nullptr);
            EXPECT_EQ(GetLastError(), ERROR_FILE_CORRUPT);
        }
    }
}

}  // namespace
