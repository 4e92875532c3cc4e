#include "Basekit/xml/xml_holder.h"

#include "Basekit/runtime/exceptions.h"

namespace xml {

void SetAttribute(const xml_holder_t& element, const std::string& name, const std::string& value) {
    try {
        TiXmlElement* e = element.element();
        if (!e) throw exc::runtime_exc_t("XML element is not set.");
        e->SetAttribute(name, value);
    } catch (const std::exception& ex) {
        exc::rethrow_with_message("Failed to set attribute value. Attribute: [%1]. Value: [%2].", name, value, ex);
    }
}

}  // namespace xml
