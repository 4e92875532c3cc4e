#pragma once
// GUIDs as text: "{" + 8-4-4-4-12 lower-case hexadecimal digits + "}".
#include <string>

#include <windows.h>

namespace util {

// The 38-character text; the empty text when the system cannot make it.
std::u16string GuidToWideString(const GUID& guid);
// The same as narrow text.
std::string GuidToString(const GUID& guid);
std::string UuidToString(const GUID& guid);

// Reads the 36-character form with or without its braces (either of them may be
// missing), as the whole text: one with a NUL in it is malformed. Throws
// exc::win_sys_exc_t "Failed to convert string [text] to UUID." with the RPC
// status as its code.
void StringToGuid(const std::u16string& text, GUID& guid);

}  // namespace util
