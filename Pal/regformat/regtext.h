#pragma once
// Text helpers of the registry: the upper-case folding under which key and
// value names compare. Conversions go through Pal/textcodec.
#include <string>
#include <string_view>

namespace pal::registry {

// The name as it compares and sorts: every UTF-16 unit upper-cased.
std::u16string FoldName(std::u16string_view name);
bool NamesEqual(std::u16string_view a, std::u16string_view b);

}  // namespace pal::registry
