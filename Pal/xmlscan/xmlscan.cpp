#include "Pal/xmlscan/xmlscan.h"

namespace pal::xmlscan {
namespace {

bool WithinInReading(std::string_view text, int maxDepth, Reading reading) {
    int depth = 0;
    bool within = true;
    ScanTags(
        text,
        [&](std::string_view, const std::vector<Attribute<char>>&, bool selfClosing) {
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
    return text.find('\xEF') == std::string_view::npos || WithinInReading(text, maxDepth, Reading::Utf8);
}

}  // namespace pal::xmlscan
