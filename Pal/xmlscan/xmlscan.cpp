/*
 * Vets a text before it is parsed: optional byte searches can refuse it first, then the header's
 * tag walk runs with a depth counter, in one reading or both.
 */
#include "Pal/xmlscan/xmlscan.h"

namespace pal::xmlscan {
namespace {

bool WithinInReading(std::string_view text, int maxDepth, Reading reading) {
    int depth = 0;
    bool within = true;
    ScanTags(
        text,
        [&](std::string_view, const std::vector<Attribute<char>>&, bool selfClosing) {
            // A self-closing tag gets no end() call, so counting it would leave depth too high.
            // With maxDepth 2, three nested start tags count 1, 2, 3, and the third stops the
            // walk.
            if (!selfClosing && ++depth > maxDepth) within = false;
            return within;
        },
        [&] { --depth; }, reading);
    return within;
}

}  // namespace

bool NestingWithin(std::string_view text, int maxDepth) {
    // The two readings differ only where a mark of UTF-8 stands in the text.
    if (!WithinInReading(text, maxDepth, Reading::Bytes)) return false;
    // Each such mark begins with the byte EF, so a text without it needs no second walk.
    return text.find('\xEF') == std::string_view::npos || WithinInReading(text, maxDepth, Reading::Utf8);
}

Unreadable CheckReadable(std::string_view text, int maxDepth, bool refuseNul, bool elementsOnly) {
    if (refuseNul && text.find('\0') != std::string_view::npos) return Unreadable::Nul;
    if (elementsOnly) {
        // Comments, CDATA and quoted values are searched too: a "<?" inside a comment gives
        // OtherMarkup, as does a "<" that ends the text.
        for (std::size_t at = text.find('<'); at != std::string_view::npos; at = text.find('<', at + 1)) {
            const std::string_view rest = text.substr(at + 1);
            if (rest.starts_with('/') || rest.starts_with("!--") || rest.starts_with("![CDATA[") ||
                (!rest.empty() && StartsElementName(rest.front())))
                continue;
            return Unreadable::OtherMarkup;
        }
    }
    return NestingWithin(text, maxDepth) ? Unreadable::None : Unreadable::TooDeep;
}

}  // namespace pal::xmlscan
