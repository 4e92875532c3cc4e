/*
 * Reduces WMI object paths to bare key values, and writes a map of groups and their members into a
 * command's output as nested XML elements; the two functions share no state, and each passes its
 * failures on through TARN_RETHROW.
 */
#include "KorvoHvWmiProxy/impl/methods_helper.h"

#include "Basekit/runtime/unicode.h"
#include "Basekit/xml/xml_holder.h"
#include "KorvoHvWmiProxy/tarn/tarn_exception.h"

namespace wmiproxy::methods {

std::u16string CHvWmiMethodsHelper::GetIdFromCollectedObject(const std::u16string& path) {
    try {
        const std::size_t equals = path.rfind(u'=');
        if (equals == 0) TARN_THROW("Unknown collected object string");
        // Two past the "=": the key value's opening quote is skipped.
        const std::size_t from = equals == std::u16string::npos ? 1 : equals + 2;
        std::u16string id;
        // Quotes and backslashes are dropped wherever they stand, so a\\b comes out as ab. A path
        // that ends at its "=" starts the loop past the end and yields an empty id.
        for (std::size_t i = from; i < path.size(); ++i)
            if (path[i] != u'\\' && path[i] != u'"') id += path[i];
        return id;
    } catch (...) {
        TARN_RETHROW();
    }
}

void CHvWmiMethodsHelper::AttachCollectedInfoToOutputArgs(wrap::CInvokeOutputArgsBuilder& output,
                                                          const std::string& name, const collected_groups_t& groups) {
    try {
        xml::xml_holder_t element = output.AddElement(name);
        for (const auto& [group, members] : groups) {
            xml::xml_holder_t groupElement = xml::AddChildElement(element, "GrouInfo");
            xml::SetAttribute(groupElement, "Id", util::WideToUtf8(group));
            // A group without members still keeps its element and Id, just with no children.
            for (const auto& member : members)
                xml::SetAttribute(xml::AddChildElement(groupElement, "ChildInfo"), "Id", util::WideToUtf8(member));
        }
    } catch (...) {
        TARN_RETHROW();
    }
}

}  // namespace wmiproxy::methods
