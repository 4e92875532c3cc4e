#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/format.h"
#include "Basekit/runtime/numbers.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/win/module/module.h"
#include "KorvoViDuzavivededSvc/hostprocs/hostprocs.h"

namespace {

constexpr char kMinimumConsoleVersion[] = "13.0.1.180";

using DateTimeFormatter = int (*)(LCID, DWORD, const SYSTEMTIME*, LPCWSTR, LPWSTR, int);

// The formatter's text, asked for its length first and then into a buffer of that length.
std::u16string FormatSystemTime(DateTimeFormatter formatter, const SYSTEMTIME& time, const char16_t* picture,
                                const char* what) {
    const int length = formatter(LOCALE_SYSTEM_DEFAULT, 0, &time, picture, nullptr, 0);
    if (length <= 0) throw exc::win_sys_exc_t("Failed to format the %1.", what, GetLastError());
    std::u16string text(static_cast<std::size_t>(length), u'\0');
    if (formatter(LOCALE_SYSTEM_DEFAULT, 0, &time, picture, text.data(), length) <= 0)
        throw exc::win_sys_exc_t("Failed to format the %1.", what, GetLastError());
    text.resize(static_cast<std::size_t>(length - 1));
    return text;
}

}  // namespace

std::pair<std::uint32_t, std::uint32_t> ParseVersionString(const std::string& text) {
    std::vector<std::string> pieces(1);
    for (const char c : text) {
        if (c == '.')
            pieces.emplace_back();
        else
            pieces.back() += c;
    }
    if (pieces.size() != 4) throw exc::runtime_exc_t("Failed to parse version string '%1'.", text);
    std::uint32_t parts[4] = {};
    for (std::size_t i = 0; i < 4; ++i) {
        const std::int32_t value = util::ParseInt32(pieces[i]);
        // A component outside 16 bits would spill into its neighbour's half of the word.
        if (value < 0 || value > 0xFFFF) throw exc::runtime_exc_t("Failed to parse version string '%1'.", text);
        parts[i] = static_cast<std::uint32_t>(value);
    }
    return {(parts[0] << 16) | parts[1], (parts[2] << 16) | parts[3]};
}

bool CheckConsoleCompatibility(const std::u16string& consoleVersion, bool quiet, std::u16string& moduleVersion) {
    const auto console = ParseVersionString(util::WideToAnsi(consoleVersion));
    const auto minimum = ParseVersionString(kMinimumConsoleVersion);
    const VS_FIXEDFILEINFO info = win::GetModuleVersion(win::GetExecutablePath());
    moduleVersion = win::FormatVersion(info.dwFileVersionMS, info.dwFileVersionLS);
    const bool compatible = console.first > minimum.first ||
                            (console.first == minimum.first && console.second >= minimum.second);
    if (quiet && compatible) return true;
    logging::default_section().info(util::FormatKeepError("Backup console is '%1' with module version: '%2'.",
                                                          compatible ? "compatible" : "incompatible",
                                                          util::WideToAnsiNoThrow(moduleVersion)));
    return compatible;
}

namespace hvprocs {

void HvGetCurrentTimeUtc(const wrap::CInvokeInputArgs&, wrap::CInvokeOutputArgsBuilder& output) {
    try {
        SYSTEMTIME now{};
        GetSystemTime(&now);
        const std::u16string date = FormatSystemTime(&GetDateFormatW, now, u"yyyy.MM.dd", "date");
        const std::u16string time = FormatSystemTime(&GetTimeFormatW, now, u"hh:mm:ss", "time");
        output.AddWString("TimeUtc", util::FormatW(u"%1T%2", date, time));
    } catch (const std::exception& e) {
        exc::rethrow_with_message("Failed to get system time.", e);
    }
}

void TestCompatible(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder& output) {
    // Only the presence of "NoLog" counts, whatever its value.
    const bool quiet = input.FindArgument("NoLog").node != nullptr;
    if (!quiet) logging::hvl_section().info("Test compatible.");
    std::u16string moduleVersion;
    const bool compatible = CheckConsoleCompatibility(input.GetWString("backupConsoleVersion"), quiet, moduleVersion);
    output.AddBool("isCompatible", compatible);
    output.AddWString("moduleVersion", moduleVersion);
}

}  // namespace hvprocs
