#include "KorvoHvWmiProxy/WmiConfig/config_records.h"

namespace wmiproxy {

CGraphProperty::CGraphProperty(const char* record, const std::u16string& name, std::list<std::u16string> values,
                               bool isArray, bool isNull)
    : values_(std::move(values)), isArray_(isArray), isNull_(isNull) {
    if (name.empty()) TARN_THROW(std::string(record) + "::Create(): Incorrect parameter <name: {empty}>");
    name_ = SHvWmiConfigHelper::ToLowerInvariant(name);
}

void CGraphProperty::Serialize(xml::xml_holder_t& parent) const {
    try {
        config_xml::AddProperty(parent, name_, values_, isArray_, isNull_);
    } catch (...) {
        TARN_RETHROW();
    }
}

void CGraphProperty::Serialize(config_xml::CTextWriter& out) const {
    try {
        config_xml::WriteProperty(out, name_, values_, isArray_, isNull_);
    } catch (...) {
        TARN_RETHROW();
    }
}

}  // namespace wmiproxy
