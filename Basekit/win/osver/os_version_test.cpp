/*
 * Checks the Windows version queries against simulated installations, comparing codes, family,
 * texts and product type. A Host is turned into registry text by RegText, imported through the pal
 * registry, and then seen by the win functions as the machine they run on. Those functions keep
 * their answers, so the fixture clears the win caches and the pal host facts around each test and
 * after each import; a host therefore has to be in place before the first query. A parameterized
 * suite walks a table of releases, and the single tests after it cover the debug override, probing
 * without RtlGetVersion, caching, and a GetProductInfo that is missing or fails.
 */
#include "Basekit/win/osver/os_version.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Basekit/logging/memory_receiver.h"
#include "Basekit/runtime/exceptions.h"
#include "Pal/loader/loader.h"
#include "Pal/registry/registry_store.h"
#include "Pal/sysinfo/hostfacts.h"
#include "tests/support/test_support.h"

namespace {

// Registry text of one simulated Windows installation.
struct Host {
    // Raw registry lines pasted straight after the key's header. Each must end in \r\n, because
    // the next section header follows without a break. Rows before Windows 10 write
    // "CurrentVersion"="6.3" here by hand; later ones use Version().
    std::string cv;           // values under CurrentVersion
    const char* productType;  // "WinNT", "ServerNT"
    // From here on the members have defaults, so a row may stop after the product type:
    // {Version(10, 0, 19044), "WinNT"} is an AMD64 host with product type 8, no R2 flag and no
    // service pack.
    const char* arch = "AMD64";
    int productInfo = 8;
    int serverR2 = 0;
    // 0x201 is service pack 2.1 and prints as "Service Pack 2.1"; with a zero low byte, as in
    // 0x200, the text is just "Service Pack 2".
    int servicePack = 0;           // major << 8 | minor
    // Null leaves ProductSuite out of the registry text altogether.
    const char* suites = nullptr;  // hex(7) data of ProductSuite
};

// Registry text wants eight hex digits: Dword(10) gives "dword:0000000a", 14 characters that fit
// the buffer with their terminator.
std::string Dword(int v) {
    char buf[16];
    std::snprintf(buf, sizeof(buf), "dword:%08x", static_cast<unsigned>(v));
    return buf;
}

// The form used for Windows 10 and later: major and minor are DWORDs, while the build is a string
// in decimal. The result ends in \r\n, so a row can append further values such as kCore.
std::string Version(int major, int minor, int build) {
    return "\"CurrentMajorVersionNumber\"=" + Dword(major) + "\r\n\"CurrentMinorVersionNumber\"=" + Dword(minor) +
           "\r\n\"CurrentBuildNumber\"=\"" + std::to_string(build) + "\"\r\n";
}

// Each value belongs to the last section header before it, so the order of the pieces matters:
// moving a value past the next header would put it under another key.
std::string RegText(const Host& h) {
    std::string t = "Windows Registry Editor Version 5.00\r\n\r\n";
    t += "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion]\r\n" + h.cv;
    t += "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\ProductOptions]\r\n\"ProductType\"=\"" +
         std::string(h.productType) + "\"\r\n";
    // Has to stay directly behind ProductType, while the ProductOptions section is still the open
    // one.
    if (h.suites) t += "\"ProductSuite\"=hex(7):" + std::string(h.suites) + "\r\n";
    t += "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Windows]\r\n\"CSDVersion\"=" + Dword(h.servicePack) +
         "\r\n";
    t += "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment]\r\n"
         "\"PROCESSOR_ARCHITECTURE\"=\"" +
         std::string(h.arch) + "\"\r\n";
    // Not a key of Windows itself: it carries the product type and the R2 flag that the simulated
    // system calls report for this host.
    t += "[HKEY_LOCAL_MACHINE\\SOFTWARE\\HostSim\\Windows]\r\n\"ProductInfo\"=" + Dword(h.productInfo) +
         "\r\n\"ServerR2\"=" + Dword(h.serverR2) + "\r\n";
    return t;
}

class OsVersion : public ::testing::Test {
protected:
    // Clearing at both ends keeps a test from seeing answers of an earlier one and from leaving
    // its own behind.
    OsVersion() { Reset(); }
    ~OsVersion() override { Reset(); }
    // Both layers have to be forgotten. The win answers are derived from the host facts, and
    // AnswersAreKeptForTheProcess shows that clearing the facts alone leaves the old win answers
    // in place.
    static void Reset() {
        pal::sysinfo::ForgetHostFacts();
        win::testing::ResetOsVersionCaches();
    }
    static void Use(const Host& h) { Import(RegText(h)); }
    // ASSERT_EQ needs a function returning void, and on failure it leaves only this function: the
    // caches stay as they were and the calling test goes on.
    static void Import(const std::string& text) {
        std::string err;
        ASSERT_EQ(pal::registry::ImportRegText(text, &err), 0) << err;
        Reset();
    }

    // As a member it is built before the constructor's body and destroyed after the destructor's,
    // so both Reset calls run while the simulated root exists.
    korvo::test::ScopedHostRoot root_;
};

// ---- the tables, row by row ----

struct Row {
    // Also the test's name suffix, so it must be unique and made of letters, digits and
    // underscores only.
    const char* name;
    Host host;
    // For Server 2022, 0xA0C01 is family 0x0A, index 0x0C and edition 1, and the OS code follows
    // from it: 10 x 1000 + 12 x 10 + 1 = 10121.
    std::uint32_t code;
    std::uint32_t osCode;
    std::uint32_t family;
    std::string text;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in Row's namespace;
// without it, failures would print the struct as raw bytes.
void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

class OsTables : public OsVersion, public ::testing::WithParamInterface<Row> {};

// The code is repeated in hex on failure because the table is written in hex while EXPECT_EQ
// prints decimal.
TEST_P(OsTables, CodesFamilyAndTextFollowTheHost) {
    const Row& r = GetParam();
    Use(r.host);
    EXPECT_EQ(win::GetOsVersionCode(), r.code) << std::hex << win::GetOsVersionCode();
    EXPECT_EQ(win::GetOsCode(), r.osCode);
    EXPECT_EQ(win::GetOsFamily(), r.family);
    EXPECT_EQ(win::GetOsVersionText(), r.text);
}

// Spliced in after "hex(7):", so it must be comma-separated bytes of a REG_MULTI_SZ. With it the
// HomeServer row gives 522, although its R2 flag is set, which without the suite gives 523.
const char kWhServer[] = "57,00,48,00,20,00,53,00,65,00,72,00,76,00,65,00,72,00,00,00,00,00";
// Lands under CurrentVersion when appended to Version(). The value is compared with its case: the
// row that writes "server core" gets no Core in its text.
const char kCore[] = "\"InstallationType\"=\"Server Core\"\r\n";

// Many neighbours differ in one input. Build 27000 as workstation, as server and with product type
// 406 gives 0x636300, 0x636301 and 0x636302; 0x63 is 99, so the OS codes are 99 x 1000 + 99 x 10 +
// edition, 99990 to 99992. The 5.2 rows share the packed code 0x50200, and only the OS code tells
// them apart, 520 to 523. Name and code are chosen separately: build 17784 on a workstation has
// the code 0x636300, yet its text names Server 2019.
INSTANTIATE_TEST_SUITE_P(
    Rows, OsTables,
    ::testing::Values(
        Row{"Windows10_21H2",
            {Version(10, 0, 19044), "WinNT"},
            0xA0C00,
            10120,
            10000,
            "Microsoft Windows 10 (21H2, 64-bit) (10.0.19044)"},
        Row{"Server2022",
            {Version(10, 0, 20348), "ServerNT"},
            0xA0C01,
            10121,
            10000,
            "Microsoft Windows Server 2022 (21H2, 64-bit) (10.0.20348)"},
        Row{"Windows11_24H2",
            {Version(10, 0, 26100), "WinNT"},
            0xB0300,
            11030,
            10000,
            "Microsoft Windows 11 (24H2, 64-bit) (10.0.26100)"},
        Row{"Server2025",
            {Version(10, 0, 26100), "ServerNT"},
            0xB0301,
            11031,
            10000,
            "Microsoft Windows Server 2025 (24H2, 64-bit) (10.0.26100)"},
        Row{"UnnamedBuildWorkstation",
            {Version(10, 0, 27000), "WinNT"},
            0x636300,
            99990,
            10000,
            "Microsoft Windows 11 (Next, 64-bit, Technical Preview) (10.0.27000)"},
        Row{"UnnamedBuildServer",
            {Version(10, 0, 27000), "ServerNT"},
            0x636301,
            99991,
            10000,
            "Microsoft Windows Server 2025 (Next, 64-bit, Technical Preview) (10.0.27000)"},
        Row{"UnnamedBuildAzureStackHci",
            {Version(10, 0, 27000), "ServerNT", "AMD64", 406},
            0x636302,
            99992,
            10000,
            "Microsoft Azure Stack HCI (Next, 64-bit, Technical Preview, Core) (10.0.27000)"},
        Row{"AzureStackHci20H2",
            {Version(10, 0, 17784), "ServerNT", "AMD64", 406},
            0xA0A02,
            10102,
            10000,
            "Microsoft Azure Stack HCI (20H2, 64-bit, Core) (10.0.17784)"},
        Row{"ServerCore2019",
            {Version(10, 0, 17763) + kCore, "ServerNT", "AMD64", 7},
            0xA0601,
            10061,
            10000,
            "Microsoft Windows Server 2019 (1809, 64-bit, Core) (10.0.17763)"},
        Row{"InstallationTypeInOtherCaseIsNoCore",
            {Version(10, 0, 17763) + "\"InstallationType\"=\"server core\"\r\n", "ServerNT", "AMD64", 7},
            0xA0601,
            10061,
            10000,
            "Microsoft Windows Server 2019 (1809, 64-bit) (10.0.17763)"},
        Row{"NanoServer2016",
            {Version(10, 0, 14393), "ServerNT", "AMD64", 143},
            0xA0201,
            10021,
            10000,
            "Microsoft Windows Server 2016 (1607, 64-bit, Nano) (10.0.14393)"},
        Row{"IotEnterprise",
            {Version(10, 0, 19044), "WinNT", "AMD64", 188},
            0xA0C00,
            10120,
            10000,
            "Microsoft Windows 10 (21H2, 64-bit, IoT Enterprise) (10.0.19044)"},
        Row{"Windows10_1809",
            {Version(10, 0, 17763), "WinNT"},
            0xA0600,
            10060,
            10000,
            "Microsoft Windows 10 (1809, 64-bit) (10.0.17763)"},
        Row{"Preview1803",
            {Version(10, 0, 17000), "WinNT"},
            0xA0500,
            10050,
            10000,
            "Microsoft Windows 10 (1803, 64-bit, Technical Preview) (10.0.17000)"},
        // Windows 10 22H2 stays Windows 10 although its release number is past 2109.
        Row{"Build19045OnAServerNamesTheWorkstation",
            {Version(10, 0, 19045), "ServerNT"},
            0xA0D00,
            10130,
            10000,
            "Microsoft Windows 10 (22H2, 64-bit) (10.0.19045)"},
        Row{"Build17784ForcesTheServerName",
            {Version(10, 0, 17784), "WinNT"},
            0x636300,
            99990,
            10000,
            "Microsoft Windows Server 2019 (20H2, 64-bit) (10.0.17784)"},
        Row{"TechnicalPreview6_4",
            {Version(6, 4, 9841), "WinNT"},
            0xA0000,
            10000,
            10000,
            "Microsoft Windows 10 (1507, 64-bit, Technical Preview) (6.4.9841)"},
        Row{"Windows11Major",
            {Version(11, 0, 22000), "WinNT"},
            0xB0000,
            11000,
            10000,
            "Microsoft Windows 11 (Next, 64-bit, Technical Preview) (11.0.22000)"},
        Row{"Server2012R2",
            {"\"CurrentVersion\"=\"6.3\"\r\n\"CurrentBuildNumber\"=\"9600\"\r\n", "ServerNT"},
            0x60301,
            631,
            630,
            "Microsoft Windows Server 2012 R2 (64-bit) (6.3.9600)"},
        Row{"Windows8_1_32bit",
            {"\"CurrentVersion\"=\"6.3\"\r\n\"CurrentBuildNumber\"=\"9600\"\r\n", "WinNT", "x86"},
            0x60300,
            630,
            630,
            "Microsoft Windows 8.1 (32-bit) (6.3.9600)"},
        Row{"Server2008Sp2",
            {"\"CurrentVersion\"=\"6.0\"\r\n\"CurrentBuildNumber\"=\"6002\"\r\n", "ServerNT", "AMD64", 8, 0, 0x200},
            0x60001,
            601,
            600,
            "Microsoft Windows Server 2008 (64-bit) (6.0.6002) Service Pack 2"},
        Row{"Windows7Sp1Core",
            {"\"CurrentVersion\"=\"6.1\"\r\n\"CurrentBuildNumber\"=\"7601\"\r\n", "WinNT", "IA64", 13, 0, 0x100},
            0x60100,
            610,
            610,
            "Microsoft Windows 7 (64-bit, Core) (6.1.7601) Service Pack 1"},
        Row{"Server2003R2",
            {"\"CurrentVersion\"=\"5.2\"\r\n\"CurrentBuildNumber\"=\"3790\"\r\n", "ServerNT", "x86", 0, 1, 0x201},
            0x50200,
            523,
            520,
            "Microsoft Windows Server 2003 R2 (32-bit) (5.2.3790) Service Pack 2.1"},
        Row{"Server2003",
            {"\"CurrentVersion\"=\"5.2\"\r\n\"CurrentBuildNumber\"=\"3790\"\r\n", "ServerNT", "AMD64"},
            0x50200,
            521,
            520,
            "Microsoft Windows Server 2003 (64-bit) (5.2.3790)"},
        Row{"HomeServer",
            {"\"CurrentVersion\"=\"5.2\"\r\n\"CurrentBuildNumber\"=\"3790\"\r\n", "ServerNT", "x86", 0, 1, 0, kWhServer},
            0x50200,
            522,
            520,
            "Microsoft Windows Home Server (5.2.3790)"},
        Row{"XpX64",
            {"\"CurrentVersion\"=\"5.2\"\r\n\"CurrentBuildNumber\"=\"3790\"\r\n", "WinNT", "AMD64"},
            0x50200,
            520,
            520,
            "Microsoft Windows XP Professional x64 Edition (5.2.3790)"},
        Row{"Xp",
            {"\"CurrentVersion\"=\"5.1\"\r\n\"CurrentBuildNumber\"=\"2600\"\r\n", "WinNT", "x86", 0, 0, 0x300},
            0x50100,
            510,
            510,
            "Microsoft Windows XP (5.1.2600) Service Pack 3"},
        Row{"Windows2000",
            {"\"CurrentVersion\"=\"5.0\"\r\n\"CurrentBuildNumber\"=\"2195\"\r\n", "ServerNT", "x86", 0, 0, 0x400},
            0x50000,
            500,
            500,
            "Microsoft Windows 2000 (5.0.2195) Service Pack 4"},
        Row{"UnknownMinorOfFive",
            {"\"CurrentVersion\"=\"5.3\"\r\n\"CurrentBuildNumber\"=\"4000\"\r\n", "WinNT"},
            0x50300,
            999999999,
            0,
            "Unknown Windows 5.3 (5.3.4000)"},
        Row{"UnknownMajor",
            {Version(12, 1, 30000), "WinNT"},
            0x636300,
            99990,
            10000,
            "Unknown Windows 12.1 (12.1.30000)"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- single behaviours ----

TEST_F(OsVersion, TheSampleHostIsAWindowsServer2022) {
    // No host is installed here, so the expectations describe what the scoped root holds by
    // default; other tests build on that sample too.
    EXPECT_EQ(win::GetOsVersionText(), "Microsoft Windows Server 2022 (21H2, 64-bit) (10.0.20348)");
    EXPECT_EQ(win::GetOsProductType(), 8u);
    EXPECT_FALSE(win::IsWorkstation());
    EXPECT_TRUE(win::IsNativeX64());
    EXPECT_FALSE(win::IsNativeX86());
}

TEST_F(OsVersion, TheDebugOverrideReplacesTheNumbersAndIsLoggedOnce) {
    Use({Version(10, 0, 19044), "WinNT"});
    Import(
        "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvo]\r\n"
        "\"DebugWindowsVersion_Major\"=dword:00000006\r\n\"DebugWindowsVersion_Minor\"=dword:00000001\r\n");
    // Has to exist before the first query, since the override is logged only when the numbers are
    // first computed.
    logging::scoped_log_capture_t capture;
    EXPECT_EQ(win::GetOsVersionCode(), 0x60100u);
    EXPECT_EQ(win::GetOsCode(), 610u);
    // The override replaces the numbers as a set: values it leaves out become 0 and do not fall
    // back to the host's build 19044.
    EXPECT_EQ(win::GetOsBuildNumber(), 0);
    EXPECT_EQ(win::GetOsServicePackMajor(), 0);
    const std::string text = capture.text();
    const char* lines[] = {
        "[Debug] Windows version overriden",           "[Debug]     DebugWindowsVersion_Major   = 6",
        "[Debug]     DebugWindowsVersion_Minor   = 1", "[Debug]     DebugWindowsVersion_Build   = 0",
        "[Debug]     DebugWindowsVersion_MajorSp = 0", "[Debug]     DebugWindowsVersion_MinorSp = 0",
    };
    // The position only moves forward, which proves the order of the lines; the second search
    // proves that four queries logged each line once.
    std::size_t at = 0;
    for (const char* line : lines) {
        const std::size_t found = text.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << text;
        at = found;
        EXPECT_EQ(text.find(line, found + 1), std::string::npos) << "written once: " << line;
    }
}

TEST_F(OsVersion, AnOverrideMajorWithAllBitsSetIsNoOverride) {
    Import(
        "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvo]\r\n"
        "\"DebugWindowsVersion_Major\"=dword:ffffffff\r\n\"DebugWindowsVersion_Minor\"=dword:00000001\r\n");
    logging::scoped_log_capture_t capture;
    // The sample host is 10.0.20348, so minor 0 shows that the override's minor 1 was ignored.
    EXPECT_EQ(win::GetOsMinorVersion(), 0);
    EXPECT_EQ(capture.text().find("[Debug]"), std::string::npos);
}

TEST_F(OsVersion, WithoutRtlGetVersionTheNumbersAreProbed) {
    Use({Version(10, 0, 17763), "ServerNT", "AMD64", 8, 0, 0x102});
    // With the export gone, the numbers have to be found by trying candidates, and must still
    // match the host, with service pack 0x102 read as 1 and 2.
    pal::ScopedExportRemoval gone("ntdll.dll", "RtlGetVersion");
    SetLastError(ERROR_FILE_NOT_FOUND);  // a stale error is no probe failure
    EXPECT_EQ(win::GetOsMajorVersion(), 10);
    EXPECT_EQ(win::GetOsMinorVersion(), 0);
    EXPECT_EQ(win::GetOsBuildNumber(), 17763);
    EXPECT_EQ(win::GetOsServicePackMajor(), 1);
    EXPECT_EQ(win::GetOsServicePackMinor(), 2);
}

TEST_F(OsVersion, ProbesThatFindNothingTakeTheValueAfterTheLastCandidate) {
    // Major 150 and build 123456 both lie beyond the probed ranges, so the search runs out and
    // yields 100 and 99999 without reporting an error.
    Use({Version(150, 0, 123456), "WinNT"});
    pal::ScopedExportRemoval gone("ntdll.dll", "RtlGetVersion");
    EXPECT_EQ(win::GetOsMajorVersion(), 100);
    EXPECT_EQ(win::GetOsBuildNumber(), 99999);
}

TEST_F(OsVersion, AnswersAreKeptForTheProcess) {
    Use({Version(10, 0, 19044), "WinNT"});
    EXPECT_EQ(win::GetOsVersionCode(), 0xA0C00u);
    std::string err;
    // Imports directly, because the fixture's Import would also reset the win caches, which are
    // what this test is about.
    ASSERT_EQ(pal::registry::ImportRegText(RegText({Version(10, 0, 20348), "ServerNT"}), &err), 0);
    pal::sysinfo::ForgetHostFacts();
    EXPECT_EQ(win::GetOsVersionCode(), 0xA0C00u);
    // The registry now says ServerNT, and this is the test's first direct call, so the product
    // type must have been kept when the version code was computed.
    EXPECT_TRUE(win::IsWorkstation());
}

TEST_F(OsVersion, AMissingGetProductInfoIsAWarningAndTypeZero) {
    // A Server Core host of type 7 would give 13 with the function present, so 0 shows that no
    // correction is applied to a missing answer.
    Use({Version(10, 0, 17763) + kCore, "ServerNT", "AMD64", 7});
    pal::ScopedExportRemoval gone("kernel32.dll", "GetProductInfo");
    logging::scoped_log_capture_t capture;
    EXPECT_EQ(win::GetOsProductType(), 0u);
    // The second call must not load the library again; the search for a second log line below
    // checks that.
    EXPECT_EQ(win::GetOsProductType(), 0u);
    const std::string text = capture.text();
    EXPECT_NE(text.find("cli      | Loading kernel32.dll ..."), std::string::npos) << text;
    EXPECT_NE(text.find("WARN|Failed to load method 'GetProductInfo' from kernel32.dll"), std::string::npos) << text;
    EXPECT_EQ(text.find("Loading kernel32.dll", text.find("Loading kernel32.dll") + 1), std::string::npos)
        << "loaded once";
}

// Counted in a global because the export is a plain function pointer and cannot carry state; the
// test sets it to zero before use.
int g_productInfoCalls = 0;
BOOL FailingOnceProductInfo(DWORD, DWORD, DWORD, DWORD, PDWORD type) {
    if (g_productInfoCalls++ == 0) {
        *type = 0;
        return FALSE;
    }
    *type = 10;
    return TRUE;
}

TEST_F(OsVersion, AFailedGetProductInfoIsAskedAgain) {
    Use({Version(10, 0, 17763) + kCore, "ServerNT"});
    FARPROC real = pal::RemoveExport("kernel32.dll", "GetProductInfo");
    pal::RegisterExport("kernel32.dll", "GetProductInfo",
                        reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&FailingOnceProductInfo)));
    g_productInfoCalls = 0;
    EXPECT_EQ(win::GetOsProductType(), 0u);
    EXPECT_EQ(win::GetOsProductType(), 14u) << "10 with the Server Core correction";
    EXPECT_EQ(win::GetOsProductType(), 14u);
    // Call one fails and is not cached, call two gets 10 and stores 14, call three comes from the
    // cache: three queries, two real calls.
    EXPECT_EQ(g_productInfoCalls, 2);
    pal::RegisterExport("kernel32.dll", "GetProductInfo", real);
}

TEST_F(OsVersion, AnUnexpectedArchitectureOfNt52IsAWarning) {
    // ARM64 is neither x86 nor AMD64. The query still settles on 521, the same as 64-bit Server
    // 2003, and logs the number that the Windows headers give ARM64.
    Use({"\"CurrentVersion\"=\"5.2\"\r\n\"CurrentBuildNumber\"=\"3790\"\r\n", "ServerNT", "ARM64"});
    logging::scoped_log_capture_t capture;
    EXPECT_EQ(win::GetOsCode(), 521u);
    EXPECT_NE(capture.text().find("WARN|Unexpected processor architecture: '12'."), std::string::npos)
        << capture.text();
}

TEST_F(OsVersion, ServerCoreCorrectionTable) {
    // Reported type first, corrected type second. The last pair, 48 to 48, shows that a type
    // without a counterpart passes through unchanged.
    const std::pair<DWORD, DWORD> pairs[] = {{7, 13},  {8, 12},  {10, 14}, {17, 29}, {20, 43}, {21, 44}, {22, 45},
                                             {23, 46}, {25, 63}, {36, 40}, {37, 39}, {38, 41}, {48, 48}};
    for (auto [from, to] : pairs) {
        // Installing a host for each pair also resets the caches; without that, every pass would
        // return the 13 of the first pair.
        Use({Version(10, 0, 20348) + kCore, "ServerNT", "AMD64", static_cast<int>(from)});
        EXPECT_EQ(win::GetOsProductType(), to) << from;
    }
}

}  // namespace
