// The nesting bound against the parser it guards: for any text the parser may
// be given (no NUL; as UTF-8 only when it is UTF-8, as every reader calls it),
// the tree the parser builds is no deeper than the deepest element the tag
// scanner met in the same reading. A text the scanner finds deeper than the
// parser's stack would hold is not parsed (the bound refuses it first).
#include <tinyxml.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "Pal/textcodec/textcodec.h"
#include "Pal/xmlscan/xmlscan.h"

namespace {

using pal::xmlscan::Reading;

// The deepest element the scanner meets, an empty one included.
int ScannedDepth(std::string_view text, Reading reading) {
    int open = 0;
    int deepest = 0;
    pal::xmlscan::ScanTags(
        text,
        [&](std::string_view, const std::vector<pal::xmlscan::Attribute<char>>&, bool selfClosing) {
            deepest = std::max(deepest, open + 1);
            if (!selfClosing) ++open;
            return true;
        },
        [&] { --open; }, reading);
    return deepest;
}

int TreeDepth(const TiXmlNode* node) {
    int deepest = 0;
    for (const TiXmlNode* c = node->FirstChild(); c; c = c->NextSibling())
        if (c->ToElement()) deepest = std::max(deepest, 1 + TreeDepth(c));
    return deepest;
}

void Check(const std::string& text, Reading reading, TiXmlEncoding encoding) {
    const int scanned = ScannedDepth(text, reading);
    if (scanned > pal::xmlscan::kMaxNesting) return;
    TiXmlDocument doc;
    doc.Parse(text.c_str(), nullptr, encoding);
    if (TreeDepth(&doc) > scanned) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (text.find('\0') != std::string::npos) return 0;
    Check(text, Reading::Bytes, TIXML_ENCODING_LEGACY);
    if (pal::textcodec::IsUtf8(text)) Check(text, Reading::Utf8, TIXML_ENCODING_UTF8);
    return 0;
}
