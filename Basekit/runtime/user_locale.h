#pragma once
// The user's locale.
#include <string>

namespace util {

// The user's default locale name ("en-US"). Throws exc::win_sys_exc_t
// "Failed to get user default locale name" with the last Win32 error.
std::u16string GetUserDefaultLocaleName();

}  // namespace util
