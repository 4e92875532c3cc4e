// Any text read as a printed answer: the one-pass reader of plain documents
// gives what TinyXML's parser gives, the same document, and the printed
// reading what the general one gives, the same document or the same failure;
// and the outline of the printer's form takes only a text that is the print of
// its document; and a value written with its UTF-8 check is written as without
// it, or refused when it is no UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Basekit/runtime/unicode.h"
#include "Basekit/xml/xml_holder.h"

namespace {

std::string Outcome(bool printed, const std::string& text) {
    try {
        const xml::document_ptr doc = printed ? xml::ParsePrintedDocument(text) : xml::ParseDocument(text);
        return "ok:" + xml::PrintDocument(doc.get());
    } catch (const std::exception& e) {
        return std::string("failed:") + e.what();
    }
}

// A text that the outline takes is what the general parser reads and prints
// back byte for byte, and each argument's value is the document's.
void CheckOutline(const std::string& text) {
    xml::SPrintedOutline outline;
    if (!xml::OutlinePrinted(text, outline)) return;
    if (!util::IsUtf8(text)) std::abort();
    if (Outcome(false, text) != "ok:" + text) std::abort();
    const xml::document_ptr doc = xml::ParseDocument(text);
    const TiXmlElement* root = doc->RootElement();
    if (!root || root->ValueStr() != text.substr(outline.root.at, outline.root.size)) std::abort();
    const TiXmlNode* child = root->FirstChild();
    for (const auto& argument : outline.arguments) {
        const TiXmlElement* element = child ? child->ToElement() : nullptr;
        if (!element || element->ValueStr() != text.substr(argument.name.at, argument.name.size)) std::abort();
        const std::string* value = element->Attribute(std::string("value"));
        if ((value != nullptr) != argument.hasValue) std::abort();
        if (value &&
            *value != xml::ReadPrintedValue(std::string_view(text).substr(argument.value.at, argument.value.size)))
            std::abort();
        if (value && xml::PrintAttributeValue(*value) != text.substr(argument.value.at, argument.value.size))
            std::abort();
        child = child->NextSibling();
    }
    if (child) std::abort();
}

// A document that the parse gives is the one TinyXML's own parse gives.
void CheckAgainstTinyXml(const std::string& text) {
    xml::document_ptr doc;
    try {
        doc = xml::ParseDocument(text);
    } catch (const std::exception&) {
        return;
    }
    TiXmlDocument reference;
    reference.SetTabSize(0);
    reference.Parse(text.c_str(), nullptr, TIXML_ENCODING_UTF8);
    if (reference.Error() || xml::PrintDocument(&reference) != xml::PrintDocument(doc.get())) std::abort();
}

void CheckValue(const std::string& text) {
    std::string out = "<";
    const bool written = xml::AppendUtf8AttributeValue(out, text);
    if (written != util::IsUtf8(text)) std::abort();
    if (out != (written ? "<" + xml::PrintAttributeValue(text) : "<")) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (Outcome(true, text) != Outcome(false, text)) std::abort();
    CheckAgainstTinyXml(text);
    CheckOutline(text);
    CheckValue(text);
    return 0;
}
