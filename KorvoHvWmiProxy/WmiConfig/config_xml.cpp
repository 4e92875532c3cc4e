#include "KorvoHvWmiProxy/WmiConfig/config_xml.h"

#include "Basekit/runtime/numbers.h"
#include "Pal/textcodec/textcodec.h"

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

void CTextWriter::Text(std::u16string_view text) { xml::AppendText(text_, Converted(text)); }

std::string_view CTextWriter::Converted(std::u16string_view text) {
    // A unit gives at most three bytes (a pair of units four), so the room
    // always holds the text and one pass converts it.
    const std::size_t room = 3 * text.size();
    if (room > convertedRoom_) {
        converted_ = std::make_unique_for_overwrite<char[]>(room);
        convertedRoom_ = room;
    }
    const pal::textcodec::Sized converted = pal::textcodec::Utf16ToUtf8Into(text, pal::textcodec::BadInput::Replace,
                                                                            converted_.get(), room);
    return {converted_.get(), converted.size};
}

void WriteProperty(CTextWriter& out, const std::u16string& name, const std::list<std::u16string>& values, bool isArray,
                   bool isNull) {
    out.Open(std::u16string_view(name));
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
        out.Text(isNull || values.empty() ? std::u16string_view() : std::u16string_view(values.front()));
    }
    out.Close(std::u16string_view(name));
}

void WriteLink(CTextWriter& out, std::int32_t index, const std::u16string& path) {
    out.Open("link");
    out.Attribute("idx", util::ToString(index));
    out.EndStart();
    out.Text(path);
    out.Close("link");
}

}  // namespace wmiproxy::config_xml
