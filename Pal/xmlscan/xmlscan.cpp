#include "Pal/xmlscan/xmlscan.h"

namespace pal::xmlscan {

bool NestingWithin(std::string_view text, int maxDepth) {
    int depth = 0;
    bool within = true;
    ScanTags(
        text,
        [&](std::string_view, const std::vector<Attribute<char>>&, bool selfClosing) {
            if (!selfClosing && ++depth > maxDepth) within = false;
            return within;
        },
        [&] { --depth; });
    return within;
}

}  // namespace pal::xmlscan
