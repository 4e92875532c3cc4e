#pragma once
// Work on XML as text, before it is parsed or where it is only quoted: the
// masking of credentials in quoted input documents and the nesting bound that
// keeps the recursive parser's stack small.
//
//   s_log.trace("[SoapEnter] " + name + ":" + xml::MaskSecrets(input));
#include <string>
#include <string_view>

namespace xml {

// Deepest element nesting that xml::ParseDocument accepts.
constexpr int kMaxNesting = 128;

// The text with the values of the attributes "value" and "Val" of every element
// named "Password", "Hvi_AuthPassword", "Hvi_AuthUser" or "Hvi_AuthDomain" (the
// scalar form) and of its child elements (the list form) replaced by "****".
// Nothing else of the text changes. Works on any text: a value left open at the
// end of the text is masked to the end.
std::string MaskSecrets(std::string_view text);
std::u16string MaskSecretsW(std::u16string_view text);

// Whether the elements of a text nest no deeper than `maxDepth`. Comments,
// CDATA sections, declarations and quoted attribute values do not count.
bool NestingWithin(std::string_view text, int maxDepth);

}  // namespace xml
