#include "Basekit/runtime/user_locale.h"

#include <windows.h>

#include "Basekit/runtime/exceptions.h"

namespace util {

std::u16string GetUserDefaultLocaleName() {
    char16_t name[LOCALE_NAME_MAX_LENGTH] = {};
    if (::GetUserDefaultLocaleName(name, LOCALE_NAME_MAX_LENGTH) == 0)
        throw exc::win_sys_exc_t("Failed to get user default locale name", GetLastError());
    return name;
}

}  // namespace util
