#include "Pal/sysinfo/hostfacts.h"

#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Pal/registry/winreg.h"
#include "Pal/sysinfo/sysinfoapi.h"
#include "Pal/textcodec/textcodec.h"

namespace pal::sysinfo {
namespace {

constexpr char16_t kCurrentVersionKey[] = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr char16_t kWindowsKey[] = u"SYSTEM\\CurrentControlSet\\Control\\Windows";
constexpr char16_t kProductOptionsKey[] = u"SYSTEM\\CurrentControlSet\\Control\\ProductOptions";
constexpr char16_t kEnvironmentKey[] = u"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
constexpr char16_t kSimulationKey[] = u"SOFTWARE\\HostSim\\Windows";

// One open key, read-only, in the 64-bit view; null when it does not open.
class Key {
public:
    explicit Key(const char16_t* path) {
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ | KEY_WOW64_64KEY, &key_) != ERROR_SUCCESS)
            key_ = nullptr;
    }
    ~Key() {
        if (key_) RegCloseKey(key_);
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;

    std::optional<DWORD> Dword(const char16_t* name) const {
        if (!key_) return std::nullopt;
        DWORD type = 0, value = 0, size = sizeof(value);
        if (RegQueryValueExW(key_, name, nullptr, &type, reinterpret_cast<LPBYTE>(&value), &size) != ERROR_SUCCESS ||
            type != REG_DWORD || size != sizeof(value))
            return std::nullopt;
        return value;
    }

    // REG_SZ or REG_EXPAND_SZ as stored, up to its first zero; REG_MULTI_SZ whole.
    std::optional<std::u16string> Text(const char16_t* name, DWORD wanted = REG_SZ) const {
        if (!key_) return std::nullopt;
        DWORD type = 0, size = 0;
        if (RegQueryValueExW(key_, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
        if (wanted == REG_MULTI_SZ ? type != REG_MULTI_SZ : (type != REG_SZ && type != REG_EXPAND_SZ))
            return std::nullopt;
        std::u16string data(size / 2 + 1, u'\0');
        DWORD got = static_cast<DWORD>(data.size() * 2);
        if (RegQueryValueExW(key_, name, nullptr, &type, reinterpret_cast<LPBYTE>(data.data()), &got) != ERROR_SUCCESS)
            return std::nullopt;
        data.resize(got / 2);
        if (wanted != REG_MULTI_SZ) data.resize(std::char_traits<char16_t>::length(data.c_str()));
        return data;
    }

private:
    HKEY key_ = nullptr;
};

bool EqualAsciiNoCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i], y = b[i];
        if (x >= u'a' && x <= u'z') x = static_cast<char16_t>(x - u'a' + u'A');
        if (y >= u'a' && y <= u'z') y = static_cast<char16_t>(y - u'a' + u'A');
        if (x != y) return false;
    }
    return true;
}

// A decimal number of the whole text; nothing for anything else.
std::optional<DWORD> Decimal(std::u16string_view text) {
    if (text.empty() || text.size() > 9) return std::nullopt;
    DWORD v = 0;
    for (char16_t c : text) {
        if (c < u'0' || c > u'9') return std::nullopt;
        v = v * 10 + static_cast<DWORD>(c - u'0');
    }
    return v;
}

WORD SuiteBit(std::u16string_view name) {
    static const std::pair<const char16_t*, WORD> kSuites[] = {
        {u"Small Business", VER_SUITE_SMALLBUSINESS},
        {u"Enterprise", VER_SUITE_ENTERPRISE},
        {u"BackOffice", VER_SUITE_BACKOFFICE},
        {u"CommunicationServer", 0x0008},
        {u"Terminal Server", VER_SUITE_TERMINAL},
        {u"Small Business(Restricted)", VER_SUITE_SMALLBUSINESS_RESTRICTED},
        {u"EmbeddedNT", VER_SUITE_EMBEDDEDNT},
        {u"DataCenter", VER_SUITE_DATACENTER},
        {u"Personal", VER_SUITE_PERSONAL},
        {u"Blade", VER_SUITE_BLADE},
        {u"Storage Server", VER_SUITE_STORAGE_SERVER},
        {u"Compute Server", VER_SUITE_COMPUTE_SERVER},
        {u"WH Server", VER_SUITE_WH_SERVER},
    };
    for (const auto& [text, bit] : kSuites)
        if (EqualAsciiNoCase(name, text)) return bit;
    return 0;
}

WORD ArchitectureOf(std::u16string_view name) {
    static const std::pair<const char16_t*, WORD> kNames[] = {
        {u"x86", PROCESSOR_ARCHITECTURE_INTEL},   {u"ARM", PROCESSOR_ARCHITECTURE_ARM},
        {u"IA64", PROCESSOR_ARCHITECTURE_IA64},   {u"AMD64", PROCESSOR_ARCHITECTURE_AMD64},
        {u"ARM64", PROCESSOR_ARCHITECTURE_ARM64},
    };
    for (const auto& [text, arch] : kNames)
        if (EqualAsciiNoCase(name, text)) return arch;
    return PROCESSOR_ARCHITECTURE_UNKNOWN;
}

WindowsFacts ReadFacts() {
    WindowsFacts f;
    {
        Key cv(kCurrentVersionKey);
        auto major = cv.Dword(u"CurrentMajorVersionNumber");
        auto minor = cv.Dword(u"CurrentMinorVersionNumber");
        if (major && minor) {
            f.major = *major;
            f.minor = *minor;
        } else if (auto text = cv.Text(u"CurrentVersion")) {
            auto dot = text->find(u'.');
            auto m = Decimal(std::u16string_view(*text).substr(0, dot));
            auto n = dot == std::u16string::npos ? std::optional<DWORD>()
                                                 : Decimal(std::u16string_view(*text).substr(dot + 1));
            if (m && n) {
                f.major = *m;
                f.minor = *n;
            }
        }
        if (auto text = cv.Text(u"CurrentBuildNumber"))
            if (auto b = Decimal(*text)) f.build = *b;
        if (auto text = cv.Text(u"CSDVersion")) f.csdVersion = text->substr(0, 127);
    }
    {
        Key w(kWindowsKey);
        if (auto sp = w.Dword(u"CSDVersion")) {
            f.servicePackMajor = static_cast<WORD>((*sp >> 8) & 0xFF);
            f.servicePackMinor = static_cast<WORD>(*sp & 0xFF);
        }
    }
    {
        Key po(kProductOptionsKey);
        if (auto type = po.Text(u"ProductType")) {
            if (EqualAsciiNoCase(*type, u"WinNT"))
                f.productType = VER_NT_WORKSTATION;
            else if (EqualAsciiNoCase(*type, u"LanmanNT"))
                f.productType = VER_NT_DOMAIN_CONTROLLER;
            else if (EqualAsciiNoCase(*type, u"ServerNT"))
                f.productType = VER_NT_SERVER;
        }
        if (auto suites = po.Text(u"ProductSuite", REG_MULTI_SZ)) {
            std::u16string_view rest(*suites);
            while (!rest.empty()) {
                auto end = rest.find(u'\0');
                auto name = rest.substr(0, end);
                if (name.empty()) break;
                f.suiteMask = static_cast<WORD>(f.suiteMask | SuiteBit(name));
                if (end == std::u16string_view::npos) break;
                rest.remove_prefix(end + 1);
            }
        }
    }
    {
        Key env(kEnvironmentKey);
        if (auto arch = env.Text(u"PROCESSOR_ARCHITECTURE")) f.architecture = ArchitectureOf(*arch);
    }
    {
        Key sim(kSimulationKey);
        if (auto p = sim.Dword(u"ProductInfo")) f.productInfo = *p;
        if (auto r2 = sim.Dword(u"ServerR2")) f.serverR2 = static_cast<int>(*r2);
    }
    return f;
}

struct Cache {
    std::mutex lock;
    std::optional<WindowsFacts> facts;
};

Cache& TheCache() {
    static auto* cache = new Cache;  // used from static destructors of other modules
    return *cache;
}

}  // namespace

WindowsFacts HostWindows() {
    Cache& c = TheCache();
    std::lock_guard<std::mutex> g(c.lock);
    if (!c.facts) c.facts = ReadFacts();
    return *c.facts;
}

void ForgetHostFacts() {
    Cache& c = TheCache();
    std::lock_guard<std::mutex> g(c.lock);
    c.facts.reset();
}

namespace {

struct CpuDescription {
    std::string name, vendor, family, model, stepping, mhz;
};

std::vector<CpuDescription> ReadCpuInfo() {
    std::vector<CpuDescription> cpus;
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    CpuDescription cur;
    bool any = false;
    auto flush = [&] {
        if (any) cpus.push_back(cur);
        cur = CpuDescription();
        any = false;
    };
    while (std::getline(in, line)) {
        if (line.empty()) {
            flush();
            continue;
        }
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string key = line.substr(0, colon);
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
        std::string value = colon + 1 < line.size() ? line.substr(colon + 1) : std::string();
        if (!value.empty() && value.front() == ' ') value.erase(0, 1);
        any = true;
        if (key == "model name")
            cur.name = value;
        else if (key == "vendor_id")
            cur.vendor = value;
        else if (key == "cpu family")
            cur.family = value;
        else if (key == "model")
            cur.model = value;
        else if (key == "stepping")
            cur.stepping = value;
        else if (key == "cpu MHz")
            cur.mhz = value;
    }
    flush();
    return cpus;
}

// The host's descriptions are shown, never looked up: bytes that are no UTF-8 become U+FFFD.
std::u16string Widen(const std::string& s) {
    return pal::textcodec::Utf8ToUtf16(s, pal::textcodec::BadInput::Replace).text;
}

LONG SetText(HKEY key, const char16_t* name, const std::u16string& text) {
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>((text.size() + 1) * 2));
}

}  // namespace

LONG PublishProcessorDescription() {
    SYSTEM_INFO si{};
    GetNativeSystemInfo(&si);
    const std::vector<CpuDescription> cpus = ReadCpuInfo();
    for (DWORD i = 0; i < si.dwNumberOfProcessors; ++i) {
        CpuDescription d = i < cpus.size() ? cpus[i] : (cpus.empty() ? CpuDescription() : cpus.front());
        if (d.name.empty()) d.name = "Unknown processor";
        std::u16string path = u"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\" + Widen(std::to_string(i));
        HKEY key = nullptr;
        LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS,
                                  nullptr, &key, nullptr);
        if (rc != ERROR_SUCCESS) return rc;
        std::u16string ident = u"Intel64 Family " + Widen(d.family) + u" Model " + Widen(d.model) + u" Stepping " +
                               Widen(d.stepping);
        DWORD mhz = 0;
        for (char c : d.mhz) {
            if (c < '0' || c > '9') break;
            mhz = mhz * 10 + static_cast<DWORD>(c - '0');
        }
        if (rc == ERROR_SUCCESS) rc = SetText(key, u"ProcessorNameString", Widen(d.name));
        if (rc == ERROR_SUCCESS) rc = SetText(key, u"VendorIdentifier", Widen(d.vendor));
        if (rc == ERROR_SUCCESS) rc = SetText(key, u"Identifier", ident);
        if (rc == ERROR_SUCCESS)
            rc = RegSetValueExW(key, u"~MHz", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&mhz), sizeof(mhz));
        RegCloseKey(key);
        if (rc != ERROR_SUCCESS) return rc;
    }
    return ERROR_SUCCESS;
}

}  // namespace pal::sysinfo
