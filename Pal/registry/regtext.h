#pragma once
// Text helpers of the registry: UTF-8 <-> UTF-16 without failures (bad input
// becomes U+FFFD) and the upper-case folding under which names compare.
#include <string>
#include <string_view>

#include "Pal/base/utf.h"

namespace pal::registry {

using pal::Utf8ToUtf16;
using pal::Utf16ToUtf8;

// The name as it compares and sorts: every UTF-16 unit upper-cased.
std::u16string FoldName(std::u16string_view name);
bool NamesEqual(std::u16string_view a, std::u16string_view b);

}  // namespace pal::registry
