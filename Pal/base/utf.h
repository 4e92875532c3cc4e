#pragma once
// UTF-8 / UTF-16 conversions for the platform layer's own use (names, paths,
// stored texts). Invalid sequences and lone surrogates become U+FFFD.
#include <string>
#include <string_view>

namespace pal {

std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);

}  // namespace pal
