#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Pal/base/handles.h"
#include "Pal/base/lasterror.h"
#include "Pal/base/winerror.h"
#include "Pal/loader/loader.h"
#include "Pal/process/processhandles.h"
#include "Pal/threads/processthreads.h"
#include "Pal/registry/registry_store.h"
#include "Pal/registry/winreg.h"
#include "Pal/sysinfo/hostfacts.h"
#include "Pal/sysinfo/psapi.h"
#include "Pal/sysinfo/sysinfoapi.h"
#include "tests/support/test_support.h"

namespace {

std::string SampleHostFile(const char* name) {
    return (std::filesystem::path(__FILE__).parent_path() / "../../HostSim/fixtures/sample-host" / name).string();
}

class HostFacts : public ::testing::Test {
protected:
    HostFacts() { pal::sysinfo::ForgetHostFacts(); }
    ~HostFacts() override { pal::sysinfo::ForgetHostFacts(); }

    static void Import(const std::string& body) {
        std::string err;
        ASSERT_EQ(pal::registry::ImportRegText("Windows Registry Editor Version 5.00\r\n\r\n" + body, &err), 0) << err;
        pal::sysinfo::ForgetHostFacts();
    }
    static OSVERSIONINFOEXA VersionA() {
        OSVERSIONINFOEXA v{};
        v.dwOSVersionInfoSize = sizeof(v);
        EXPECT_TRUE(GetVersionExA(reinterpret_cast<LPOSVERSIONINFOA>(&v)));
        return v;
    }

    korvo::test::ScopedHostRoot root_;
};

TEST_F(HostFacts, AnEmptyHostIsAWindowsServer2022Datacenter) {
    OSVERSIONINFOEXA v = VersionA();
    EXPECT_EQ(v.dwMajorVersion, 10u);
    EXPECT_EQ(v.dwMinorVersion, 0u);
    EXPECT_EQ(v.dwBuildNumber, 20348u);
    EXPECT_EQ(v.dwPlatformId, VER_PLATFORM_WIN32_NT);
    EXPECT_EQ(v.wProductType, VER_NT_SERVER);
    EXPECT_EQ(v.wServicePackMajor, 0);
    EXPECT_STREQ(v.szCSDVersion, "");
    DWORD product = 0;
    EXPECT_TRUE(GetProductInfo(10, 0, 0, 0, &product));
    EXPECT_EQ(product, 8u);
    SYSTEM_INFO si{};
    GetNativeSystemInfo(&si);
    EXPECT_EQ(si.wProcessorArchitecture, PROCESSOR_ARCHITECTURE_AMD64);
    EXPECT_EQ(si.dwProcessorType, PROCESSOR_AMD_X8664);
    EXPECT_EQ(GetSystemMetrics(SM_SERVERR2), 0);
}

TEST_F(HostFacts, TheSampleHostFileDescribesTheSameMachine) {
    std::string err;
    ASSERT_EQ(pal::registry::ImportRegFile(SampleHostFile("registry-os.reg"), &err), 0) << err;
    pal::sysinfo::ForgetHostFacts();
    OSVERSIONINFOEXA v = VersionA();
    EXPECT_EQ(v.dwMajorVersion, 10u);
    EXPECT_EQ(v.dwBuildNumber, 20348u);
    EXPECT_EQ(v.wProductType, VER_NT_SERVER);
    EXPECT_EQ(v.wSuiteMask, VER_SUITE_TERMINAL);
}

struct FactsCase {
    const char* name;
    const char* reg;
    DWORD major, minor, build;
    WORD spMajor, spMinor;
    BYTE productType;
    WORD suite;
    WORD architecture;
    const char* csd;
};

void PrintTo(const FactsCase& c, std::ostream* os) { *os << c.name; }

class HostFactsTable : public HostFacts, public ::testing::WithParamInterface<FactsCase> {};

TEST_P(HostFactsTable, RegistryValuesBecomeTheVersionInformation) {
    const FactsCase& c = GetParam();
    Import(c.reg);
    OSVERSIONINFOEXA v = VersionA();
    EXPECT_EQ(v.dwMajorVersion, c.major);
    EXPECT_EQ(v.dwMinorVersion, c.minor);
    EXPECT_EQ(v.dwBuildNumber, c.build);
    EXPECT_EQ(v.wServicePackMajor, c.spMajor);
    EXPECT_EQ(v.wServicePackMinor, c.spMinor);
    EXPECT_EQ(v.wProductType, c.productType);
    EXPECT_EQ(v.wSuiteMask, c.suite);
    EXPECT_STREQ(v.szCSDVersion, c.csd);
    SYSTEM_INFO si{};
    GetSystemInfo(&si);
    EXPECT_EQ(si.wProcessorArchitecture, c.architecture);
}

#define CV "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion]\r\n"
#define PO "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\ProductOptions]\r\n"
#define WIN "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Windows]\r\n"
#define ENV "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment]\r\n"

INSTANTIATE_TEST_SUITE_P(
    Rows, HostFactsTable,
    ::testing::Values(
        FactsCase{"Windows10Workstation",
                  CV "\"CurrentMajorVersionNumber\"=dword:0000000a\r\n\"CurrentMinorVersionNumber\"=dword:00000000\r\n"
                     "\"CurrentBuildNumber\"=\"19044\"\r\n" PO "\"ProductType\"=\"WinNT\"\r\n",
                  10, 0, 19044, 0, 0, VER_NT_WORKSTATION, 0, PROCESSOR_ARCHITECTURE_AMD64, ""},
        FactsCase{
            "OlderSystemsOnlyHaveTheVersionText",
            CV
            "\"CurrentVersion\"=\"6.1\"\r\n\"CurrentBuildNumber\"=\"7601\"\r\n\"CSDVersion\"=\"Service Pack 1\"\r\n" WIN
            "\"CSDVersion\"=dword:00000100\r\n" PO "\"ProductType\"=\"LanmanNT\"\r\n",
            6, 1, 7601, 1, 0, VER_NT_DOMAIN_CONTROLLER, 0, PROCESSOR_ARCHITECTURE_AMD64, "Service Pack 1"},
        FactsCase{"ServicePackMinorAndSuites",
                  CV "\"CurrentVersion\"=\"5.2\"\r\n\"CurrentBuildNumber\"=\"3790\"\r\n" WIN
                     "\"CSDVersion\"=dword:00000203\r\n" PO "\"ProductType\"=\"ServerNT\"\r\n"
                     "\"ProductSuite\"=hex(7):57,00,48,00,20,00,53,00,65,00,72,00,76,00,65,00,72,00,00,00,"
                     "62,00,6c,00,61,00,64,00,65,00,00,00,00,00\r\n" ENV "\"PROCESSOR_ARCHITECTURE\"=\"x86\"\r\n",
                  5, 2, 3790, 2, 3, VER_NT_SERVER, VER_SUITE_WH_SERVER | VER_SUITE_BLADE, PROCESSOR_ARCHITECTURE_INTEL,
                  ""},
        FactsCase{"UnreadableValuesKeepTheDefaults",
                  CV "\"CurrentMajorVersionNumber\"=\"ten\"\r\n\"CurrentVersion\"=\"six\"\r\n"
                     "\"CurrentBuildNumber\"=\"12ab\"\r\n" PO "\"ProductType\"=\"Other\"\r\n" ENV
                     "\"PROCESSOR_ARCHITECTURE\"=\"MIPS\"\r\n",
                  10, 0, 20348, 0, 0, VER_NT_SERVER, 0, PROCESSOR_ARCHITECTURE_UNKNOWN, ""},
        FactsCase{"ArchitectureNames", ENV "\"PROCESSOR_ARCHITECTURE\"=\"ia64\"\r\n", 10, 0, 20348, 0, 0, VER_NT_SERVER,
                  0, PROCESSOR_ARCHITECTURE_IA64, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostFacts, FactsAreReadOnceUntilForgotten) {
    VersionA();
    Import(CV "\"CurrentBuildNumber\"=\"17763\"\r\n");
    EXPECT_EQ(VersionA().dwBuildNumber, 17763u);
    std::string err;
    ASSERT_EQ(pal::registry::ImportRegText(
                  "Windows Registry Editor Version 5.00\r\n\r\n" CV "\"CurrentBuildNumber\"=\"14393\"\r\n", &err),
              0);
    EXPECT_EQ(VersionA().dwBuildNumber, 17763u) << "a running process keeps the facts it read";
}

TEST_F(HostFacts, GetVersionExChecksTheStructureSize) {
    OSVERSIONINFOA basic{};
    std::memset(&basic, 0x5A, sizeof(basic));
    basic.dwOSVersionInfoSize = sizeof(basic);
    ASSERT_TRUE(GetVersionExA(&basic));
    EXPECT_EQ(basic.dwMajorVersion, 10u);

    OSVERSIONINFOEXW wide{};
    wide.dwOSVersionInfoSize = sizeof(wide);
    ASSERT_TRUE(GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&wide)));
    EXPECT_EQ(wide.dwBuildNumber, 20348u);
    EXPECT_EQ(wide.wProductType, VER_NT_SERVER);

    for (DWORD size : {DWORD{0}, DWORD{sizeof(OSVERSIONINFOA) - 1}, DWORD{sizeof(OSVERSIONINFOEXW)}}) {
        OSVERSIONINFOEXA v{};
        v.dwOSVersionInfoSize = size;
        SetLastError(0);
        EXPECT_FALSE(GetVersionExA(reinterpret_cast<LPOSVERSIONINFOA>(&v))) << size;
        EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    }
}

TEST_F(HostFacts, RtlGetVersionIsFoundInNtdll) {
    using Fn = NTSTATUS (*)(PRTL_OSVERSIONINFOW);
    HMODULE ntdll = GetModuleHandleW(u"ntdll.dll");
    ASSERT_NE(ntdll, nullptr);
    auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
    ASSERT_NE(fn, nullptr);
    Import(CV "\"CurrentBuildNumber\"=\"26100\"\r\n" WIN "\"CSDVersion\"=dword:00000102\r\n");
    RTL_OSVERSIONINFOEXW v{};
    v.dwOSVersionInfoSize = sizeof(v);
    SetLastError(1234);
    EXPECT_EQ(fn(reinterpret_cast<PRTL_OSVERSIONINFOW>(&v)), STATUS_SUCCESS);
    EXPECT_EQ(GetLastError(), 1234u) << "the native call leaves the last error alone";
    EXPECT_EQ(v.dwBuildNumber, 26100u);
    EXPECT_EQ(v.wServicePackMajor, 1);
    EXPECT_EQ(v.wServicePackMinor, 2);
    v.dwOSVersionInfoSize = 3;
    EXPECT_EQ(fn(reinterpret_cast<PRTL_OSVERSIONINFOW>(&v)), STATUS_INVALID_PARAMETER);
}

TEST_F(HostFacts, ProductInfoAndServerR2ComeFromTheSimulationSettings) {
    Import(
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\HostSim\\Windows]\r\n\"ProductInfo\"=dword:00000196\r\n"
        "\"ServerR2\"=dword:00000001\r\n");
    using Fn = BOOL (*)(DWORD, DWORD, DWORD, DWORD, PDWORD);
    auto fn = reinterpret_cast<Fn>(
        reinterpret_cast<void*>(GetProcAddress(LoadLibraryW(u"kernel32.dll"), "GetProductInfo")));
    ASSERT_NE(fn, nullptr);
    DWORD product = 0;
    EXPECT_TRUE(fn(10, 0, 0, 0, &product));
    EXPECT_EQ(product, 406u);
    EXPECT_EQ(GetSystemMetrics(SM_SERVERR2), 1);
    EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 0);

    product = 77;
    SetLastError(0);
    EXPECT_FALSE(GetProductInfo(5, 2, 0, 0, &product)) << "there is no product type before 6.0";
    EXPECT_EQ(product, 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(GetProductInfo(10, 0, 0, 0, nullptr));
}

// ---- VerifyVersionInfo ----

struct VerifyCase {
    const char* name;
    DWORD typeMask;
    std::vector<std::pair<DWORD, BYTE>> conditions;
    DWORD major, minor, build;
    WORD spMajor, spMinor;
    BYTE productType;
    WORD suite;
    bool expected;
};

void PrintTo(const VerifyCase& c, std::ostream* os) { *os << c.name; }

class Verify : public HostFacts, public ::testing::WithParamInterface<VerifyCase> {};

// The host of these rows: 6.3.9600 Service Pack 1.2, workstation, suites Terminal and Personal.
TEST_P(Verify, ComparesTheNamedFields) {
    Import(CV "\"CurrentVersion\"=\"6.3\"\r\n\"CurrentBuildNumber\"=\"9600\"\r\n" WIN
              "\"CSDVersion\"=dword:00000102\r\n" PO
              "\"ProductType\"=\"WinNT\"\r\n"
              "\"ProductSuite\"=hex(7):54,00,65,00,72,00,6d,00,69,00,6e,00,61,00,6c,00,20,00,53,00,65,00,72,00,76,00,"
              "65,00,72,00,00,00,50,00,65,00,72,00,73,00,6f,00,6e,00,61,00,6c,00,00,00,00,00\r\n");
    const VerifyCase& c = GetParam();
    DWORDLONG mask = 0;
    for (auto [type, cond] : c.conditions) mask = VerSetConditionMask(mask, type, cond);
    OSVERSIONINFOEXA v{};
    v.dwOSVersionInfoSize = sizeof(v);
    v.dwMajorVersion = c.major;
    v.dwMinorVersion = c.minor;
    v.dwBuildNumber = c.build;
    v.wServicePackMajor = c.spMajor;
    v.wServicePackMinor = c.spMinor;
    v.wProductType = c.productType;
    v.wSuiteMask = c.suite;
    SetLastError(0);
    EXPECT_EQ(VerifyVersionInfoA(&v, c.typeMask, mask) != FALSE, c.expected);
    EXPECT_EQ(GetLastError(), c.expected ? 0u : ERROR_OLD_WIN_VERSION);
    OSVERSIONINFOEXW w{};
    w.dwOSVersionInfoSize = sizeof(w);
    w.dwMajorVersion = c.major;
    w.dwMinorVersion = c.minor;
    w.dwBuildNumber = c.build;
    w.wServicePackMajor = c.spMajor;
    w.wServicePackMinor = c.spMinor;
    w.wProductType = c.productType;
    w.wSuiteMask = c.suite;
    EXPECT_EQ(VerifyVersionInfoW(&w, c.typeMask, mask) != FALSE, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Verify,
    ::testing::Values(
        VerifyCase{"MajorEqual", VER_MAJORVERSION, {{VER_MAJORVERSION, VER_EQUAL}}, 6, 0, 0, 0, 0, 0, 0, true},
        VerifyCase{"MajorNotEqual", VER_MAJORVERSION, {{VER_MAJORVERSION, VER_EQUAL}}, 7, 0, 0, 0, 0, 0, 0, false},
        VerifyCase{"BuildEqual", VER_BUILDNUMBER, {{VER_BUILDNUMBER, VER_EQUAL}}, 0, 0, 9600, 0, 0, 0, 0, true},
        VerifyCase{"BuildGreater", VER_BUILDNUMBER, {{VER_BUILDNUMBER, VER_GREATER}}, 0, 0, 9600, 0, 0, 0, 0, false},
        VerifyCase{
            "ServicePackMinorEqual", VER_SERVICEPACKMINOR, {{VER_SERVICEPACKMINOR, VER_EQUAL}}, 0, 0, 0, 0, 2, 0, 0, true},
        VerifyCase{"VersionAtLeast6_1",
                   VER_MAJORVERSION | VER_MINORVERSION,
                   {{VER_MAJORVERSION, VER_GREATER_EQUAL}, {VER_MINORVERSION, VER_GREATER_EQUAL}},
                   6,
                   1,
                   0,
                   0,
                   0,
                   0,
                   0,
                   true},
        VerifyCase{"VersionAtLeast5_9IsHierarchical",
                   VER_MAJORVERSION | VER_MINORVERSION,
                   {{VER_MAJORVERSION, VER_GREATER_EQUAL}, {VER_MINORVERSION, VER_GREATER_EQUAL}},
                   5,
                   9,
                   0,
                   0,
                   0,
                   0,
                   0,
                   true},
        VerifyCase{"VersionAtLeast6_3Sp2",
                   VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR,
                   {{VER_MAJORVERSION, VER_GREATER_EQUAL},
                    {VER_MINORVERSION, VER_GREATER_EQUAL},
                    {VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL}},
                   6,
                   3,
                   0,
                   2,
                   0,
                   0,
                   0,
                   false},
        VerifyCase{
            "Workstation", VER_PRODUCT_TYPE, {{VER_PRODUCT_TYPE, VER_EQUAL}}, 0, 0, 0, 0, 0, VER_NT_WORKSTATION, 0, true},
        VerifyCase{
            "NotAServer", VER_PRODUCT_TYPE, {{VER_PRODUCT_TYPE, VER_EQUAL}}, 0, 0, 0, 0, 0, VER_NT_SERVER, 0, false},
        VerifyCase{"SuitesAnd",
                   VER_SUITENAME,
                   {{VER_SUITENAME, VER_AND}},
                   0,
                   0,
                   0,
                   0,
                   0,
                   0,
                   VER_SUITE_TERMINAL | VER_SUITE_PERSONAL,
                   true},
        VerifyCase{"SuitesAndMissingOne",
                   VER_SUITENAME,
                   {{VER_SUITENAME, VER_AND}},
                   0,
                   0,
                   0,
                   0,
                   0,
                   0,
                   VER_SUITE_TERMINAL | VER_SUITE_BLADE,
                   false},
        VerifyCase{"SuitesOr",
                   VER_SUITENAME,
                   {{VER_SUITENAME, VER_OR}},
                   0,
                   0,
                   0,
                   0,
                   0,
                   0,
                   VER_SUITE_BLADE | VER_SUITE_PERSONAL,
                   true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostFacts, VerifyRejectsMissingConditions) {
    OSVERSIONINFOEXA v{};
    v.dwOSVersionInfoSize = sizeof(v);
    SetLastError(0);
    EXPECT_FALSE(VerifyVersionInfoA(&v, 0, VerSetConditionMask(0, VER_MAJORVERSION, VER_EQUAL)));
    EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
    EXPECT_FALSE(VerifyVersionInfoA(&v, VER_MAJORVERSION | VER_BUILDNUMBER,
                                    VerSetConditionMask(0, VER_MAJORVERSION, VER_EQUAL)));
    EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
}

TEST(VerSetConditionMask, PlacesThreeBitsPerType) {
    EXPECT_EQ(VerSetConditionMask(0, VER_MINORVERSION, VER_EQUAL), 0x1u);
    EXPECT_EQ(VerSetConditionMask(0, VER_MAJORVERSION, VER_GREATER_EQUAL), 0x3u << 3);
    EXPECT_EQ(VerSetConditionMask(0, VER_PRODUCT_TYPE, VER_LESS_EQUAL), DWORDLONG{5} << 21);
    EXPECT_EQ(VerSetConditionMask(7, 0, VER_EQUAL), 7u);
    EXPECT_EQ(VerSetConditionMask(0, VER_BUILDNUMBER, 0xF), DWORDLONG{7} << 6) << "only three bits of a condition";
}

// ---- machine facts ----

KORVO_TEST_CHILD(idle) {
    ::pause();
    return 0;
}

TEST(MachineFacts, ProcessorsAreThoseThisProcessMayRunOn) {
    cpu_set_t set;
    ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
    const int allowed = CPU_COUNT(&set);
    SYSTEM_INFO si{};
    GetSystemInfo(&si);
    EXPECT_EQ(si.dwNumberOfProcessors, static_cast<DWORD>(allowed < 64 ? allowed : 64));
    EXPECT_EQ(static_cast<DWORD>(__builtin_popcountll(si.dwActiveProcessorMask)), si.dwNumberOfProcessors);
    EXPECT_EQ(si.dwPageSize, static_cast<DWORD>(sysconf(_SC_PAGESIZE)));
    EXPECT_EQ(si.dwAllocationGranularity, 65536u);
}

TEST(MachineFacts, MemoryStatusReportsThisMachine) {
    MEMORYSTATUSEX m{};
    SetLastError(0);
    EXPECT_FALSE(GlobalMemoryStatusEx(&m)) << "the length must be set";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    m.dwLength = sizeof(m);
    ASSERT_TRUE(GlobalMemoryStatusEx(&m));
    const unsigned long long pages = static_cast<unsigned long long>(sysconf(_SC_PHYS_PAGES));
    EXPECT_EQ(m.ullTotalPhys, pages * static_cast<unsigned long long>(sysconf(_SC_PAGESIZE)));
    EXPECT_LE(m.ullAvailPhys, m.ullTotalPhys);
    EXPECT_LE(m.dwMemoryLoad, 100u);
    EXPECT_GE(m.ullTotalPageFile, m.ullTotalPhys);
    EXPECT_LT(m.ullAvailVirtual, m.ullTotalVirtual);
}

TEST(MachineFacts, WorkingSetGrowsWithTouchedMemory) {
    using Fn = BOOL (*)(HANDLE, PPROCESS_MEMORY_COUNTERS, DWORD);
    HMODULE psapi = LoadLibraryW(u"psapi.dll");
    ASSERT_NE(psapi, nullptr);
    auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(psapi, "GetProcessMemoryInfo")));
    ASSERT_NE(fn, nullptr);
    EXPECT_EQ(GetProcAddress(LoadLibraryW(u"kernel32.dll"), "GetProcessMemoryInfo"), nullptr)
        << "kernel32 offers it under its K32 name only";
    EXPECT_NE(GetProcAddress(LoadLibraryW(u"kernel32.dll"), "K32GetProcessMemoryInfo"), nullptr);

    PROCESS_MEMORY_COUNTERS_EX before{};
    ASSERT_TRUE(
        fn(pal::CurrentProcessPseudoHandle(), reinterpret_cast<PPROCESS_MEMORY_COUNTERS>(&before), sizeof(before)));
    EXPECT_EQ(before.cb, sizeof(PROCESS_MEMORY_COUNTERS_EX));
    EXPECT_GT(before.WorkingSetSize, 0u);
    constexpr std::size_t kBytes = 64u << 20;
    std::vector<char> block(kBytes, 1);
    PROCESS_MEMORY_COUNTERS after{};
    ASSERT_TRUE(GetProcessMemoryInfo(pal::CurrentProcessPseudoHandle(), &after, sizeof(after)));
    EXPECT_EQ(after.cb, sizeof(PROCESS_MEMORY_COUNTERS));
    EXPECT_GE(after.WorkingSetSize, before.WorkingSetSize + kBytes / 2);
    EXPECT_GE(after.PeakWorkingSetSize, after.WorkingSetSize);
    EXPECT_EQ(block[kBytes - 1], 1);

    SetLastError(0);
    EXPECT_FALSE(GetProcessMemoryInfo(pal::CurrentProcessPseudoHandle(), &after, sizeof(after) - 8));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_FALSE(GetProcessMemoryInfo(reinterpret_cast<HANDLE>(0x7770), &after, sizeof(after)));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    HANDLE self = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, GetCurrentProcessId());
    ASSERT_NE(self, nullptr);
    EXPECT_TRUE(GetProcessMemoryInfo(self, &after, sizeof(after)));
    CloseHandle(self);
    korvo::test::ChildProcess other("idle");
    HANDLE child = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, static_cast<DWORD>(other.Pid()));
    ASSERT_NE(child, nullptr);
    SetLastError(0);
    EXPECT_FALSE(GetProcessMemoryInfo(child, &after, sizeof(after)));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseHandle(child);
    other.Kill();
}

TEST_F(HostFacts, ProcessorDescriptionIsPublishedForEachProcessor) {
    ASSERT_EQ(pal::sysinfo::PublishProcessorDescription(), ERROR_SUCCESS);
    SYSTEM_INFO si{};
    GetSystemInfo(&si);
    for (DWORD i = 0; i <= si.dwNumberOfProcessors; ++i) {
        std::string path = "HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\" + std::to_string(i);
        HKEY key = nullptr;
        LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key);
        if (i == si.dwNumberOfProcessors) {
            EXPECT_EQ(rc, static_cast<LONG>(ERROR_FILE_NOT_FOUND));
            break;
        }
        ASSERT_EQ(rc, 0) << path;
        char name[256] = {};
        DWORD size = sizeof(name), type = 0;
        EXPECT_EQ(RegQueryValueExA(key, "ProcessorNameString", nullptr, &type, reinterpret_cast<LPBYTE>(name), &size),
                  0);
        EXPECT_EQ(type, REG_SZ);
        EXPECT_GT(std::strlen(name), 0u);
        RegCloseKey(key);
    }
}

}  // namespace
