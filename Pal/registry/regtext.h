#pragma once
// Text helpers of the registry: UTF-8 <-> UTF-16 without failures (bad input
// becomes U+FFFD) and the upper-case folding under which names compare.
#include <string>
#include <string_view>

namespace pal::registry {

std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);

// The name as it compares and sorts: every UTF-16 unit upper-cased.
std::u16string FoldName(std::u16string_view name);
bool NamesEqual(std::u16string_view a, std::u16string_view b);

}  // namespace pal::registry
