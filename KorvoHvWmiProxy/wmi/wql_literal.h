#pragma once
// Texts placed inside the string literals of WQL queries. Every query that
// carries a caller's value (a machine id or name, a sub-type) builds its
// literal with one of these, so the value stays one literal whatever it holds.
#include <string>
#include <string_view>

namespace wmiproxy::methods {

// For a literal between single quotes: "\" before every backslash and every
// single quote. A GUID text passes unchanged.
std::u16string EscapeWqlSingleQuoted(std::u16string_view text);
// For a literal between double quotes: "\" before every backslash and every
// double quote.
std::u16string EscapeWqlDoubleQuoted(std::u16string_view text);

}  // namespace wmiproxy::methods
