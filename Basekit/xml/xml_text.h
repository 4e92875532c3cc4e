#pragma once
// Work on XML as text, before it is parsed or where it is only quoted: the
// masking of credentials in quoted input documents and the nesting bound that
// keeps the recursive parser's stack small (pal::xmlscan::NestingWithin).
//
//   s_log.trace("[SoapEnter] " + name + ":" + xml::MaskSecrets(input));
#include <string>
#include <string_view>

#include "Pal/xmlscan/xmlscan.h"

namespace xml {

// Deepest element nesting that xml::ParseDocument accepts: the bound of every
// reader of documents from outside.
constexpr int kMaxNesting = pal::xmlscan::kMaxNesting;

// The text with the values of the attributes "value" and "Val" of every element
// named "Password", "Hvi_AuthPassword", "Hvi_AuthUser" or "Hvi_AuthDomain" (the
// scalar form) and of its child elements (the list form) replaced by "****".
// Nothing else of the text changes. Works on any text: a value left open at the
// end of the text is masked to the end.
std::string MaskSecrets(std::string_view text);
std::u16string MaskSecretsW(std::u16string_view text);

}  // namespace xml
