#include "Basekit/win/osver/os_version.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "Basekit/crypto/cs/late_load.h"
#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/format.h"
#include "Basekit/win/registry/reg_key.h"

namespace win {
namespace {

constexpr std::int32_t kUnknown = -1;
constexpr char kVersionFailure[] = "Failed to determine operating system version";

// The caches: plain process-wide values; concurrent first callers store the same answers.
std::atomic<std::int32_t> g_major{kUnknown}, g_minor{kUnknown}, g_build{kUnknown}, g_spMajor{kUnknown},
    g_spMinor{kUnknown}, g_productType{kUnknown}, g_workstation{kUnknown}, g_nativeX64{kUnknown}, g_nativeX86{kUnknown},
    g_homeServer{kUnknown};

using GetProductInfoFn = BOOL(DWORD, DWORD, DWORD, DWORD, PDWORD);

HMODULE LoadKernel32() {
    logging::cli_section().info("Loading kernel32.dll ...");
    HMODULE kernel32 = LoadLibraryW(u"kernel32.dll");
    if (!kernel32) throw exc::win_sys_exc_t("Failed to load module kernel32.dll", GetLastError());
    return kernel32;
}

void WarnNoProductInfo() { logging::cli_section().warning("Failed to load method 'GetProductInfo' from kernel32.dll"); }

cs::LateFunction& ProductInfoFunction() {
    static cs::LateFunction f("kernel32.dll", "GetProductInfo", &LoadKernel32, &WarnNoProductInfo);
    return f;
}

std::int32_t Relaxed(const std::atomic<std::int32_t>& v) { return v.load(std::memory_order_relaxed); }
void Store(std::atomic<std::int32_t>& v, std::int32_t value) { v.store(value, std::memory_order_relaxed); }

// VerifyVersionInfoA with one field equal to a candidate, from 0 up to `limit`
// (excluded); the limit itself when none matches.
std::int32_t Probe(DWORD typeBit, std::int32_t limit) {
    const DWORDLONG mask = VerSetConditionMask(0, typeBit, VER_EQUAL);
    for (std::int32_t candidate = 0; candidate < limit; ++candidate) {
        OSVERSIONINFOEXA info{};
        info.dwOSVersionInfoSize = sizeof(info);
        const DWORD value = static_cast<DWORD>(candidate);
        switch (typeBit) {
            case VER_MAJORVERSION: info.dwMajorVersion = value; break;
            case VER_MINORVERSION: info.dwMinorVersion = value; break;
            case VER_BUILDNUMBER: info.dwBuildNumber = value; break;
            case VER_SERVICEPACKMAJOR: info.wServicePackMajor = static_cast<WORD>(value); break;
            default: info.wServicePackMinor = static_cast<WORD>(value); break;
        }
        // A stale error of an earlier call must not pass for the probe's own.
        SetLastError(0);
        const BOOL match = VerifyVersionInfoA(&info, typeBit, mask);
        const DWORD error = GetLastError();
        if (error != 0 && error != ERROR_OLD_WIN_VERSION) throw exc::win_sys_exc_t(kVersionFailure, error);
        if (match) return candidate;
    }
    return limit;
}

std::int32_t VersionNumber(std::atomic<std::int32_t>& cache, DWORD typeBit, std::int32_t limit) {
    std::int32_t v = Relaxed(cache);
    if (v != kUnknown) return v;
    if (GetRtlVersion()) {
        v = Relaxed(cache);
        if (v != kUnknown) return v;
    }
    v = Probe(typeBit, limit);
    Store(cache, v);
    return v;
}

OSVERSIONINFOEXA VersionInfo() {
    OSVERSIONINFOEXA info{};
    info.dwOSVersionInfoSize = sizeof(info);
    if (!GetVersionExA(reinterpret_cast<LPOSVERSIONINFOA>(&info)))
        throw exc::win_sys_exc_t(kVersionFailure, GetLastError());
    return info;
}

WORD NativeArchitecture() {
    SYSTEM_INFO si{};
    GetNativeSystemInfo(&si);
    return si.wProcessorArchitecture;
}

bool HomeServer() {
    std::int32_t v = Relaxed(g_homeServer);
    if (v == kUnknown) {
        v = (VersionInfo().wSuiteMask & VER_SUITE_WH_SERVER) ? 1 : 0;
        Store(g_homeServer, v);
    }
    return v != 0;
}

// ---- the packed code ----

struct BuildRange {
    std::int32_t from, to;
};

bool InAny(std::int32_t b, std::initializer_list<BuildRange> ranges) {
    for (const BuildRange& r : ranges)
        if (b >= r.from && b <= r.to) return true;
    return false;
}

std::uint32_t LastRowCode(std::int32_t b) {
    switch (b) {
        case 22000: return 0xB0000;
        case 22621: return 0xB0100;
        case 22631: return 0xB0200;
        case 25398: return 0xB0201;
        case 26100: return 0xB0300;
        case 26200: return 0xB0400;
        case 26296: return 0xB0301;
        default: break;
    }
    if (IsWorkstation()) return 0x636300;
    return GetOsProductType() == 406 ? 0x636302 : 0x636301;
}

// The codes of the Windows 10 generation and later that GetOsVersionCode yields.
bool IsModernCode(std::uint32_t code) {
    static const std::uint32_t kCodes[] = {
        0xA0000, 0xA0001, 0xA0100, 0xA0101, 0xA0200, 0xA0201, 0xA0300, 0xA0301,  0xA0400,  0xA0401,
        0xA0500, 0xA0501, 0xA0600, 0xA0601, 0xA0700, 0xA0701, 0xA0800, 0xA0801,  0xA0900,  0xA0901,
        0xA0A00, 0xA0A01, 0xA0A02, 0xA0B00, 0xA0B01, 0xA0C00, 0xA0C01, 0xA0C02,  0xA0D00,  0xB0000,
        0xB0100, 0xB0200, 0xB0201, 0xB0202, 0xB0300, 0xB0301, 0xB0400, 0x636300, 0x636301, 0x636302,
    };
    for (std::uint32_t c : kCodes)
        if (c == code) return true;
    return false;
}

// ---- the release table ----

struct Version3 {
    std::int32_t major, minor, build;
    friend bool operator<=(const Version3& a, const Version3& b) {
        if (a.major != b.major) return a.major < b.major;
        if (a.minor != b.minor) return a.minor < b.minor;
        return a.build <= b.build;
    }
};

enum class ServerFlag { FromSystem, Server, Workstation };

struct ReleaseRow {
    Version3 from, to;
    const char* id;
    int number;
    bool preview;
    ServerFlag server;
};

constexpr ServerFlag kSys = ServerFlag::FromSystem;

const ReleaseRow kReleases[] = {
    {{6, 4, 9841}, {10, 0, 10166}, "1507", 1507, true, kSys},
    {{10, 0, 10240}, {10, 0, 10240}, "1507", 1507, false, kSys},
    {{10, 0, 10525}, {10, 0, 10576}, "1511", 1511, true, kSys},
    {{10, 0, 10586}, {10, 0, 10586}, "1511", 1511, false, kSys},
    {{10, 0, 11082}, {10, 0, 14390}, "1607", 1607, true, kSys},
    {{10, 0, 14393}, {10, 0, 14393}, "1607", 1607, false, kSys},
    {{10, 0, 14901}, {10, 0, 15061}, "1703", 1703, true, kSys},
    {{10, 0, 15063}, {10, 0, 15063}, "1703", 1703, false, kSys},
    {{10, 0, 16170}, {10, 0, 16296}, "1709", 1709, true, kSys},
    {{10, 0, 16299}, {10, 0, 16299}, "1709", 1709, false, kSys},
    {{10, 0, 16353}, {10, 0, 17133}, "1803", 1803, true, kSys},
    {{10, 0, 17134}, {10, 0, 17134}, "1803", 1803, false, kSys},
    {{10, 0, 17604}, {10, 0, 17760}, "1809", 1809, true, kSys},
    {{10, 0, 17763}, {10, 0, 17763}, "1809", 1809, false, kSys},
    {{10, 0, 17784}, {10, 0, 17784}, "20H2", 2009, false, ServerFlag::Server},
    {{10, 0, 18204}, {10, 0, 18361}, "1903", 1903, true, kSys},
    {{10, 0, 18362}, {10, 0, 18362}, "1903", 1903, false, kSys},
    {{10, 0, 18363}, {10, 0, 18363}, "1909", 1909, false, kSys},
    {{10, 0, 18836}, {10, 0, 19040}, "2004", 2004, true, kSys},
    {{10, 0, 19041}, {10, 0, 19041}, "2004", 2004, false, kSys},
    {{10, 0, 19042}, {10, 0, 19042}, "20H2", 2009, false, kSys},
    {{10, 0, 19043}, {10, 0, 19043}, "21H1", 2103, false, kSys},
    {{10, 0, 19044}, {10, 0, 19044}, "21H2", 2108, false, ServerFlag::Workstation},
    {{10, 0, 19045}, {10, 0, 19045}, "22H2", 2209, false, ServerFlag::Workstation},
    {{10, 0, 19536}, {10, 0, 19645}, "2004", 2004, true, kSys},
    {{10, 0, 20150}, {10, 0, 20236}, "20H2", 2009, true, kSys},
    {{10, 0, 20241}, {10, 0, 20279}, "21H1", 2103, true, kSys},
    {{10, 0, 20348}, {10, 0, 20348}, "21H2", 2109, false, ServerFlag::Server},
    {{10, 0, 21286}, {10, 0, 21382}, "21H1", 2103, true, kSys},
    {{10, 0, 22000}, {10, 0, 22000}, "21H2", 2109, false, ServerFlag::Workstation},
    {{10, 0, 22621}, {10, 0, 22621}, "22H2", 2209, false, ServerFlag::Workstation},
    {{10, 0, 22631}, {10, 0, 22631}, "23H2", 2309, false, ServerFlag::Workstation},
    {{10, 0, 25398}, {10, 0, 25398}, "23H2", 2309, false, ServerFlag::Server},
    // Build 26100 is also Windows Server 2025: the product type decides.
    {{10, 0, 26100}, {10, 0, 26100}, "24H2", 2409, false, kSys},
    {{10, 0, 26200}, {10, 0, 26200}, "25H2", 2509, false, ServerFlag::Workstation},
    {{10, 0, 26296}, {10, 0, 26296}, "24H2", 2409, false, ServerFlag::Server},
};

std::string JoinWords(const std::string& name, const std::vector<std::string>& words) {
    if (words.empty()) return name;
    std::string text = name + " (";
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i) text += ", ";
        text += words[i];
    }
    return text + ")";
}

std::vector<std::string> BitnessWords() {
    std::vector<std::string> words;
    if (IsNativeX86()) words.push_back("32-bit");
    if (IsNativeX64()) words.push_back("64-bit");
    return words;
}

std::string NtName(const std::string& name) {
    std::vector<std::string> words = BitnessWords();
    if (IsServerCoreProductType(GetOsProductType())) words.push_back("Core");
    return JoinWords(name, words);
}

std::string Windows10Name(const Version3& v, bool serverFromSystem) {
    const ReleaseRow* row = nullptr;
    for (const ReleaseRow& r : kReleases) {
        if (r.from <= v && v <= r.to) {
            row = &r;
            break;
        }
    }
    const char* id = row ? row->id : "Next";
    const int number = row ? row->number : 9999;
    const bool preview = row ? row->preview : true;
    bool server = serverFromSystem;
    if (row && row->server == ServerFlag::Server) server = true;
    if (row && row->server == ServerFlag::Workstation) server = false;

    const DWORD product = GetOsProductType();
    std::vector<std::string> words{id};
    for (auto& w : BitnessWords()) words.push_back(w);
    if (preview) words.push_back("Technical Preview");
    if (IsNanoServerProductType(product)) words.push_back("Nano");
    if (IsServerCoreProductType(product)) words.push_back("Core");
    if (IsIotEnterpriseProductType(product)) words.push_back("IoT Enterprise");

    std::string name;
    // Builds before 22000 are Windows 10 whatever their release number (19045, 22H2, is 2209).
    if (!server)
        name = number >= 2109 && !(v.major == 10 && v.minor == 0 && v.build < 22000) ? "Microsoft Windows 11"
                                                                                     : "Microsoft Windows 10";
    else if (product == 406)
        name = "Microsoft Azure Stack HCI";
    else if (number >= 2409)
        name = "Microsoft Windows Server 2025";
    else if (number >= 2109)
        name = "Microsoft Windows Server 2022";
    else if (number >= 1809)
        name = "Microsoft Windows Server 2019";
    else
        name = "Microsoft Windows Server 2016";
    return JoinWords(name, words);
}

}  // namespace

bool ApplyDebugOsVersionOverride() {
    const win_reg_key_ptr key = win_reg_key_t::try_open_hklm_read64(u"SOFTWARE\\Korvo");
    const auto major = static_cast<std::int32_t>(RegGetDwordOr(key, "DebugWindowsVersion_Major", 0xFFFFFFFF));
    if (major == -1) return false;
    const auto minor = static_cast<std::int32_t>(RegGetDwordOr(key, "DebugWindowsVersion_Minor", 0));
    const auto build = static_cast<std::int32_t>(RegGetDwordOr(key, "DebugWindowsVersion_Build", 0));
    const auto spMajor = static_cast<std::int32_t>(RegGetDwordOr(key, "DebugWindowsVersion_MajorSp", 0));
    const auto spMinor = static_cast<std::int32_t>(RegGetDwordOr(key, "DebugWindowsVersion_MinorSp", 0));
    logging::log_section_t& log = logging::default_section();
    log.info("[Debug] Windows version overriden");
    log.info("[Debug]     DebugWindowsVersion_Major   = " + std::to_string(major));
    log.info("[Debug]     DebugWindowsVersion_Minor   = " + std::to_string(minor));
    log.info("[Debug]     DebugWindowsVersion_Build   = " + std::to_string(build));
    log.info("[Debug]     DebugWindowsVersion_MajorSp = " + std::to_string(spMajor));
    log.info("[Debug]     DebugWindowsVersion_MinorSp = " + std::to_string(spMinor));
    Store(g_major, major);
    Store(g_minor, minor);
    Store(g_build, build);
    Store(g_spMajor, spMajor);
    Store(g_spMinor, spMinor);
    return true;
}

bool GetRtlVersion() {
    if (ApplyDebugOsVersionOverride()) return true;
    using RtlGetVersionFn = NTSTATUS (*)(PRTL_OSVERSIONINFOW);
    HMODULE ntdll = GetModuleHandleW(u"ntdll.dll");
    if (!ntdll) return false;
    auto fn = reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
    if (!fn) return false;
    RTL_OSVERSIONINFOEXW info{};
    info.dwOSVersionInfoSize = sizeof(info);
    if (fn(reinterpret_cast<PRTL_OSVERSIONINFOW>(&info)) != 0) return false;
    Store(g_major, static_cast<std::int32_t>(info.dwMajorVersion));
    Store(g_minor, static_cast<std::int32_t>(info.dwMinorVersion));
    Store(g_build, static_cast<std::int32_t>(info.dwBuildNumber));
    Store(g_spMajor, info.wServicePackMajor);
    Store(g_spMinor, info.wServicePackMinor);
    return true;
}

std::int32_t GetOsMajorVersion() { return VersionNumber(g_major, VER_MAJORVERSION, 100); }
std::int32_t GetOsMinorVersion() { return VersionNumber(g_minor, VER_MINORVERSION, 100); }
std::int32_t GetOsBuildNumber() { return VersionNumber(g_build, VER_BUILDNUMBER, 99999); }
std::int32_t GetOsServicePackMajor() { return VersionNumber(g_spMajor, VER_SERVICEPACKMAJOR, 100); }
std::int32_t GetOsServicePackMinor() { return VersionNumber(g_spMinor, VER_SERVICEPACKMINOR, 100); }

bool IsWorkstation() {
    std::int32_t v = Relaxed(g_workstation);
    if (v == kUnknown) {
        v = VersionInfo().wProductType == VER_NT_WORKSTATION ? 1 : 0;
        Store(g_workstation, v);
    }
    return v != 0;
}

bool IsNativeX64() {
    std::int32_t v = Relaxed(g_nativeX64);
    if (v == kUnknown) {
        const WORD arch = NativeArchitecture();
        v = arch == PROCESSOR_ARCHITECTURE_AMD64 || arch == PROCESSOR_ARCHITECTURE_IA64 ? 1 : 0;
        Store(g_nativeX64, v);
    }
    return v != 0;
}

bool IsNativeX86() {
    std::int32_t v = Relaxed(g_nativeX86);
    if (v == kUnknown) {
        v = NativeArchitecture() == PROCESSOR_ARCHITECTURE_INTEL ? 1 : 0;
        Store(g_nativeX86, v);
    }
    return v != 0;
}

bool IsServerCoreProductType(DWORD type) {
    switch (type) {
        case 12:
        case 13:
        case 14:
        case 29:
        case 39:
        case 40:
        case 41:
        case 43:
        case 44:
        case 45:
        case 46:
        case 63:
        case 145:
        case 146:
        case 147:
        case 148:
        case 406: return true;
        default: return false;
    }
}

bool IsNanoServerProductType(DWORD type) { return type == 143 || type == 144; }

bool IsIotEnterpriseProductType(DWORD type) { return type == 188 || type == 191 || type == 207; }

void LoadGetProductInfo() { ProductInfoFunction().Find(); }

DWORD GetOsProductType() {
    const std::int32_t cached = Relaxed(g_productType);
    if (cached != kUnknown) return static_cast<DWORD>(cached);
    const auto major = static_cast<DWORD>(GetOsMajorVersion());
    const auto minor = static_cast<DWORD>(GetOsMinorVersion());
    const auto spMajor = static_cast<DWORD>(GetOsServicePackMajor());
    const auto spMinor = static_cast<DWORD>(GetOsServicePackMinor());
    DWORD type = 0;
    if (GetProductInfoFn* fn = ProductInfoFunction().FindAs<GetProductInfoFn>()) {
        if (!fn(major, minor, spMajor, spMinor, &type)) return 0;
    }
    // Server Core correction.
    const win_reg_key_ptr key = win_reg_key_t::try_open_hklm_read64(u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion");
    if (key && RegGetStringOr(key, "InstallationType", "") == "Server Core") {
        switch (type) {
            case 7: type = 13; break;
            case 8: type = 12; break;
            case 10: type = 14; break;
            case 17: type = 29; break;
            case 20: type = 43; break;
            case 21: type = 44; break;
            case 22: type = 45; break;
            case 23: type = 46; break;
            case 25: type = 63; break;
            case 36: type = 40; break;
            case 37: type = 39; break;
            case 38: type = 41; break;
            default: break;
        }
    }
    Store(g_productType, static_cast<std::int32_t>(type));
    return type;
}

std::uint32_t GetOsVersionCode() {
    const std::int32_t M = GetOsMajorVersion();
    const std::int32_t m = GetOsMinorVersion();
    if (M <= 5) return (static_cast<std::uint32_t>(M) << 16) | (static_cast<std::uint32_t>(m) << 8);
    const std::int32_t b = GetOsBuildNumber();
    if (M == 6) {
        const std::uint32_t server = IsWorkstation() ? 0 : 1;
        if (m == 4) return 0xA0000 + server;
        return (0x60000 | (static_cast<std::uint32_t>(m) << 8)) + server;
    }
    if (M == 10 && m == 0) {
        const DWORD p = GetOsProductType();
        if (p == 406) {
            switch (b) {
                case 17784: return 0xA0A02;
                case 20348: return 0xA0C02;
                case 25398: return 0xB0202;
                default: return 0x636302;
            }
        }
        const std::uint32_t server = IsWorkstation() ? 0 : 1;
        if (InAny(b, {{9841, 10166}, {10240, 10240}})) return 0xA0000 + server;
        if (InAny(b, {{10525, 10576}, {10586, 10586}})) return 0xA0100 + server;
        if (InAny(b, {{11082, 14390}, {14393, 14393}})) return 0xA0200 + server;
        if (InAny(b, {{14901, 15061}, {15063, 15063}})) return 0xA0300 + server;
        if (InAny(b, {{16170, 16296}, {16299, 16299}})) return 0xA0400 + server;
        if (InAny(b, {{16353, 17134}})) return 0xA0500 + server;
        if (InAny(b, {{17604, 17760}, {17763, 17763}})) return 0xA0600 + server;
        if (InAny(b, {{18204, 18362}})) return 0xA0700 + server;
        if (b == 18363) return 0xA0800 + server;
        if (InAny(b, {{18836, 19041}, {19536, 19645}})) return 0xA0900 + server;
        if (b == 19042 || InAny(b, {{20150, 20236}})) return 0xA0A00 + server;
        if (b == 19043 || InAny(b, {{20241, 20279}, {21286, 21382}})) return 0xA0B00 + server;
        if (b == 19044) return 0xA0C00;
        if (b == 19045) return 0xA0D00;
        if (b == 20348) return 0xA0C01;
        if (b == 26100) return 0xB0300 + server;
        if (b == 26296) return 0xB0301;
    }
    return LastRowCode(b);
}

std::uint32_t GetOsCode() {
    const std::uint32_t P = GetOsVersionCode();
    switch (P) {
        case 0x50000: return 500;
        case 0x50100: return 510;
        case 0x50200: {
            const WORD arch = NativeArchitecture();
            if (arch != PROCESSOR_ARCHITECTURE_INTEL && arch != PROCESSOR_ARCHITECTURE_ARM &&
                arch != PROCESSOR_ARCHITECTURE_IA64 && arch != PROCESSOR_ARCHITECTURE_AMD64)
                logging::default_section().warning(util::Format("Unexpected processor architecture: '%1'.", arch));
            if (IsWorkstation() && arch == PROCESSOR_ARCHITECTURE_AMD64) return 520;
            if (HomeServer()) return 522;
            if (GetSystemMetrics(SM_SERVERR2) != 0) return 523;
            return 521;
        }
        case 0x60000: return 600;
        case 0x60001: return 601;
        case 0x60100: return 610;
        case 0x60101: return 611;
        case 0x60200: return 620;
        case 0x60201: return 621;
        case 0x60300: return 630;
        case 0x60301: return 631;
        default: break;
    }
    if (IsModernCode(P)) return 1000 * ((P >> 16) & 0xFF) + 10 * ((P >> 8) & 0xFF) + (P & 0xFF);
    return 999999999;
}

std::uint32_t GetOsFamily() {
    const std::uint32_t code = GetOsCode();
    switch (code) {
        case 500: return 500;
        case 510: return 510;
        case 520:
        case 521:
        case 522:
        case 523: return 520;
        case 600:
        case 601: return 600;
        case 610:
        case 611: return 610;
        case 620:
        case 621: return 620;
        case 630:
        case 631: return 630;
        default: break;
    }
    if (code >= 10000 && code <= 99992 &&
        IsModernCode(((code / 1000) << 16) | (((code / 10) % 100) << 8) | (code % 10)))
        return 10000;
    return 0;
}

std::string GetOsProductName() {
    const OSVERSIONINFOEXA info = VersionInfo();
    SYSTEM_INFO si{};
    GetSystemInfo(&si);
    const std::int32_t M = GetOsMajorVersion();
    const std::int32_t m = GetOsMinorVersion();
    const bool workstation = info.wProductType == VER_NT_WORKSTATION;
    if (M == 5) {
        if (m == 0) return "Microsoft Windows 2000";
        if (m == 1) return "Microsoft Windows XP";
        if (m == 2) {
            if (workstation && si.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64)
                return "Microsoft Windows XP Professional x64 Edition";
            if (info.wSuiteMask & VER_SUITE_WH_SERVER) return "Microsoft Windows Home Server";
            return NtName(GetSystemMetrics(SM_SERVERR2) == 0 ? "Microsoft Windows Server 2003"
                                                             : "Microsoft Windows Server 2003 R2");
        }
    }
    if (M == 6 && m >= 0 && m <= 3) {
        static const char* const kNames[4][2] = {
            {"Microsoft Windows Vista", "Microsoft Windows Server 2008"},
            {"Microsoft Windows 7", "Microsoft Windows Server 2008 R2"},
            {"Microsoft Windows 8", "Microsoft Windows Server 2012"},
            {"Microsoft Windows 8.1", "Microsoft Windows Server 2012 R2"},
        };
        return NtName(kNames[m][workstation ? 0 : 1]);
    }
    if ((M == 6 && m == 4) || (M == 10 && m == 0) || M == 11)
        return Windows10Name({M, m, GetOsBuildNumber()}, !workstation);
    return "Unknown Windows " + std::to_string(M) + "." + std::to_string(m);
}

std::string GetOsVersionText() {
    std::string text = GetOsProductName() + " (" + std::to_string(GetOsMajorVersion()) + "." +
                       std::to_string(GetOsMinorVersion()) + "." + std::to_string(GetOsBuildNumber()) + ")";
    const std::int32_t spMajor = GetOsServicePackMajor();
    const std::int32_t spMinor = GetOsServicePackMinor();
    if (spMajor > 0 || spMinor > 0) {
        text += " Service Pack " + std::to_string(spMajor);
        if (spMinor > 0) text += "." + std::to_string(spMinor);
    }
    return text;
}

void testing::ResetOsVersionCaches() {
    for (auto* v : {&g_major, &g_minor, &g_build, &g_spMajor, &g_spMinor, &g_productType, &g_workstation, &g_nativeX64,
                    &g_nativeX86, &g_homeServer})
        Store(*v, kUnknown);
    ProductInfoFunction().Forget();
}

}  // namespace win
