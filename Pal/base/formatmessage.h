#pragma once
// FormatMessageW over the system's message table (the English texts of the
// Win32 codes and HRESULTs this system meets), a loaded module's table, or a
// caller's text.
#include <cstdarg>
#include <map>
#include <string>

#include "Pal/base/localmem.h"
#include "Pal/base/wintypes.h"

constexpr DWORD FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x00000100;
constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200;
constexpr DWORD FORMAT_MESSAGE_FROM_STRING = 0x00000400;
constexpr DWORD FORMAT_MESSAGE_FROM_HMODULE = 0x00000800;
constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;
constexpr DWORD FORMAT_MESSAGE_ARGUMENT_ARRAY = 0x00002000;
constexpr DWORD FORMAT_MESSAGE_MAX_WIDTH_MASK = 0x000000FF;

constexpr WORD LANG_NEUTRAL = 0x00;
constexpr WORD LANG_ENGLISH = 0x09;
constexpr WORD SUBLANG_NEUTRAL = 0x00;
constexpr WORD SUBLANG_DEFAULT = 0x01;
constexpr WORD SUBLANG_SYS_DEFAULT = 0x02;
constexpr WORD SUBLANG_ENGLISH_US = 0x01;
constexpr WORD MAKELANGID(WORD primary, WORD sub) { return static_cast<WORD>((sub << 10) | primary); }

// Inserts ("%1" ...) are only replaced with FORMAT_MESSAGE_ARGUMENT_ARRAY (an
// array of DWORD_PTR, strings as LPCWSTR); otherwise use
// FORMAT_MESSAGE_IGNORE_INSERTS. Languages other than neutral, default and
// English (United States) fail with ERROR_RESOURCE_LANG_NOT_FOUND; a code
// without text fails with ERROR_MR_MID_NOT_FOUND.
DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPWSTR buffer, DWORD size,
                     va_list* arguments);

// The same messages as 8-bit text (the ANSI code page is UTF-8), from the
// system's or a module's table only: FORMAT_MESSAGE_FROM_STRING and
// FORMAT_MESSAGE_ARGUMENT_ARRAY fail with ERROR_INVALID_PARAMETER. Sizes count
// bytes.
DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPSTR buffer, DWORD size,
                     va_list* arguments);

namespace pal {
// The system's text of a message id, as stored (with its final line break).
bool FindSystemMessage(DWORD messageId, std::u16string& text);

// The message table of a loaded module (message id -> text with its line
// break), read by FORMAT_MESSAGE_FROM_HMODULE. Modules have none by default.
void SetModuleMessageTable(HMODULE module, std::map<DWORD, std::u16string> messages);
void RemoveModuleMessageTable(HMODULE module);
bool FindModuleMessage(HMODULE module, DWORD messageId, std::u16string& text);
}  // namespace pal
