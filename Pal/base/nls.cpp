#include "Pal/base/nls.h"

#include <stdlib.h>

#include <string>

#include "Pal/base/lasterror.h"
#include "Pal/base/winerror.h"

namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAlnum(char c) { return IsAlpha(c) || (c >= '0' && c <= '9'); }

// "de_DE.UTF-8@euro" -> "de-DE"; empty when the text is no language_territory name.
std::string LocaleNameFromPosix(const std::string& posix) {
    std::string base = posix.substr(0, posix.find_first_of(".@"));
    if (base.empty() || base == "C" || base == "POSIX") return {};
    std::string out;
    for (char c : base) {
        if (c == '_' || c == '-')
            out += '-';
        else if (IsAlnum(c))
            out += c;
        else
            return {};
    }
    if (!IsAlpha(out.front()) || out.back() == '-' || out.size() >= static_cast<size_t>(LOCALE_NAME_MAX_LENGTH))
        return {};
    return out;
}

std::string UserLocaleName() {
    for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* value = ::getenv(var);
        if (value && *value) {
            std::string name = LocaleNameFromPosix(value);
            return name.empty() ? "en-US" : name;
        }
    }
    return "en-US";
}

}  // namespace

int GetUserDefaultLocaleName(LPWSTR localeName, int cchLocaleName) {
    if (cchLocaleName < 0 || (cchLocaleName > 0 && !localeName)) {
        return pal::Fail(ERROR_INVALID_PARAMETER, 0);
    }
    const std::string name = UserLocaleName();
    const int needed = static_cast<int>(name.size()) + 1;
    if (cchLocaleName < needed) {
        return pal::Fail(ERROR_INSUFFICIENT_BUFFER, 0);
    }
    for (size_t i = 0; i < name.size(); ++i) localeName[i] = static_cast<char16_t>(name[i]);
    localeName[name.size()] = 0;
    return needed;
}
