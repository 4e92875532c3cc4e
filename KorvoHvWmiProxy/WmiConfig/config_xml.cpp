#include "KorvoHvWmiProxy/WmiConfig/config_xml.h"

#include "Basekit/runtime/numbers.h"

#include <tinyxml.h>

namespace wmiproxy::config_xml {
namespace {

void AddText(const xml::xml_holder_t& element, const std::u16string& text) {
    element.node->LinkEndChild(new TiXmlText(util::WideToUtf8(text)));
}

}  // namespace

void AddProperty(const xml::xml_holder_t& parent, const std::u16string& name, const std::list<std::u16string>& values,
                 bool isArray, bool isNull) {
    const xml::xml_holder_t element = xml::AddChildElement(parent, util::WideToUtf8(name));
    xml::SetBoolAttribute(element, "null", isNull);
    xml::SetBoolAttribute(element, "array", isArray);
    if (isArray) {
        if (!isNull)
            for (const std::u16string& value : values) AddText(xml::AddChildElement(element, "value"), value);
        return;
    }
    // A scalar that is not null but has no value writes the empty text too.
    AddText(element, isNull || values.empty() ? std::u16string() : values.front());
}

void AddLink(const xml::xml_holder_t& parent, std::int32_t index, const std::u16string& path) {
    const xml::xml_holder_t element = xml::AddChildElement(parent, "link");
    xml::SetIntAttribute(element, "idx", index);
    AddText(element, path);
}

void CTextWriter::Open(std::string_view name) {
    text_ += '<';
    text_ += name;
}

void CTextWriter::Attribute(std::string_view name, std::string_view value) {
    text_ += ' ';
    xml::AppendText(text_, name);
    text_ += '=';
    xml::AppendAttributeValue(text_, value);
}

void CTextWriter::Close(std::string_view name) {
    text_ += "</";
    text_ += name;
    text_ += '>';
}

void CTextWriter::Text(const std::u16string& text) {
    converted_ = util::WideToUtf8(text);
    xml::AppendText(text_, converted_);
}

void WriteProperty(CTextWriter& out, const std::u16string& name, const std::list<std::u16string>& values, bool isArray,
                   bool isNull) {
    const std::string element = util::WideToUtf8(name);
    out.Open(element);
    out.Attribute("null", isNull ? "true" : "false");
    out.Attribute("array", isArray ? "true" : "false");
    if (isArray && (isNull || values.empty())) return out.EndEmpty();
    out.EndStart();
    if (isArray) {
        for (const std::u16string& value : values) {
            out.Open("value");
            out.EndStart();
            out.Text(value);
            out.Close("value");
        }
    } else {
        // A scalar that is not null but has no value writes the empty text too.
        out.Text(isNull || values.empty() ? std::u16string() : values.front());
    }
    out.Close(element);
}

void WriteLink(CTextWriter& out, std::int32_t index, const std::u16string& path) {
    out.Open("link");
    out.Attribute("idx", util::ToString(index));
    out.EndStart();
    out.Text(path);
    out.Close("link");
}

}  // namespace wmiproxy::config_xml
