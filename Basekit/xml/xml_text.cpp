#include "Basekit/xml/xml_text.h"

#include <cstddef>
#include <utility>
#include <vector>

#include "Pal/xmlscan/xmlscan.h"

namespace xml {
namespace {

using pal::xmlscan::Attribute;
using pal::xmlscan::EqualsAscii;

template <class Ch>
bool IsSecretName(std::basic_string_view<Ch> name) {
    for (std::string_view secret : {"Password", "Hvi_AuthPassword", "Hvi_AuthUser", "Hvi_AuthDomain"})
        if (EqualsAscii(name, secret)) return true;
    return false;
}

template <class Ch>
std::basic_string<Ch> Mask(std::basic_string_view<Ch> text) {
    // Per open element: whether it is a secret argument.
    std::vector<bool> open;
    std::vector<std::pair<std::size_t, std::size_t>> masked;
    pal::xmlscan::ScanTags(
        text,
        [&](std::basic_string_view<Ch> name, const std::vector<Attribute<Ch>>& attributes, bool selfClosing) {
            const bool secret = IsSecretName(name);
            const bool inSecret = !open.empty() && open.back();
            if (secret || inSecret) {
                for (const auto& a : attributes)
                    if (EqualsAscii(a.name, "value") || EqualsAscii(a.name, "Val"))
                        masked.emplace_back(a.valueBegin, a.valueEnd);
            }
            if (!selfClosing) open.push_back(secret);
            return true;
        },
        [&] { open.pop_back(); });
    if (masked.empty()) return std::basic_string<Ch>(text);
    std::basic_string<Ch> out;
    out.reserve(text.size());
    std::size_t from = 0;
    for (const auto& [b, e] : masked) {
        out.append(text.substr(from, b - from));
        for (char c : std::string_view("****")) out.push_back(Ch(c));
        from = e;
    }
    out.append(text.substr(from));
    return out;
}

}  // namespace

std::string MaskSecrets(std::string_view text) { return Mask(text); }

std::u16string MaskSecretsW(std::u16string_view text) { return Mask(text); }

}  // namespace xml
