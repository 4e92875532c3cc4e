#include "KorvoHvWmiProxy/WmiConfig/config_xml.h"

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

}  // namespace wmiproxy::config_xml
