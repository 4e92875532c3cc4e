// Input documents from outside: any bytes, as XML text and as UTF-8 and UTF-16 text, are
// parsed into input arguments and every argument is read through every getter.
// Only the exceptions of the system may come out; the masking of quoted
// documents runs over the same bytes, and every parsed document prints as
// TinyXML's own printer prints it.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "Basekit/invoke/invoke_args.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/xml/xml_holder.h"
#include "Basekit/xml/xml_text.h"
#include "Pal/xmlscan/xmlscan.h"
#include "fuzz/fuzz_support.h"

namespace {

using fuzz::Expecting;

void ReadEverything(const std::u16string& text) {
    Expecting([&] {
        const wrap::CInvokeInputArgs in(text);
        std::vector<std::string> names;
        for (const TiXmlNode* c = in.root.node->FirstChild(); c; c = c->NextSibling()) names.push_back(c->ValueStr());
        names.push_back("Missing");
        for (const std::string& name : names) {
            Expecting([&] { in.GetWString(name); });
            Expecting([&] { in.GetString(name); });
            Expecting([&] { in.GetCipheredWString(name); });
            Expecting([&] { in.GetWStringList(name); });
            Expecting([&] { in.GetGuid(name); });
            Expecting([&] { in.GetInt(name); });
            Expecting([&] { in.GetUInt64(name); });
            Expecting([&] { in.GetBool(name); });
            (void)in.GetBoolOrFalse(name);
        }
        Expecting([&] { xml::PrintDocument(in.document.get()); });
    });
}

// The document printed as TinyXML's own printer prints it, without indentation and line breaks.
void CheckPrinted(const xml::document_ptr& doc) {
    TiXmlPrinter printer;
    printer.SetIndent("");
    printer.SetLineBreak("");
    doc->Accept(&printer);
    if (xml::PrintDocument(doc.get()) != printer.Str()) std::abort();
}

// Levels of elements below a node.
int Depth(const TiXmlNode* node) {
    int deepest = 0;
    for (const TiXmlNode* c = node->FirstChild(); c; c = c->NextSibling())
        if (c->ToElement()) deepest = std::max(deepest, 1 + Depth(c));
    return deepest;
}

// The nesting bound counts every level the parser builds: with a small bound,
// no text it lets through gives the parser a deeper tree.
void CheckNestingBound(const std::string& bytes) {
    constexpr int kBound = 4;
    if (bytes.find('\0') != std::string::npos || !util::IsUtf8(bytes) || !pal::xmlscan::NestingWithin(bytes, kBound))
        return;
    TiXmlDocument doc;
    doc.Parse(bytes.c_str(), nullptr, TIXML_ENCODING_UTF8);
    // Empty elements ("<a/>") are not counted: one may stand below the deepest level.
    if (Depth(&doc) > kBound + 1) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    (void)xml::MaskSecrets(bytes);
    CheckNestingBound(bytes);
    // The bytes as they are reach the parser's own checks; as input text they
    // come as UTF-8 and as UTF-16.
    Expecting([&] { CheckPrinted(xml::ParseDocument(bytes)); });
    Expecting([&] { CheckPrinted(xml::ParseDocument(bytes, xml::NonUtf8::Keep)); });
    ReadEverything(util::Utf8ToWide(bytes));
    std::u16string wide(size / 2, u'\0');
    for (std::size_t i = 0; i < wide.size(); ++i) wide[i] = static_cast<char16_t>(data[2 * i] | data[2 * i + 1] << 8);
    ReadEverything(wide);
    (void)xml::MaskSecretsW(wide);
    return 0;
}
