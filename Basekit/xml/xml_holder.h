#pragma once
// Handles of XML nodes and the attribute writer used for output arguments.
//
//   xml::xml_holder_t item = ...;               // an element of a document
//   xml::SetAttribute(item, "EventXml", text);  // escaped when the document is written
#include <string>

#include <boost/shared_ptr.hpp>

#include <tinyxml.h>

namespace xml {

// One node of a document: the shared document keeps the node alive.
struct xml_holder_t {
    xml_holder_t() = default;
    xml_holder_t(boost::shared_ptr<TiXmlDocument> document, TiXmlNode* node) : doc(std::move(document)), node(node) {}

    // The node as an element, or null.
    TiXmlElement* element() const { return node ? node->ToElement() : nullptr; }

    boost::shared_ptr<TiXmlDocument> doc;
    TiXmlNode* node = nullptr;  // null when absent
};

// Sets the attribute (name and value UTF-8), replacing one of the same name.
// A failure, also a holder without an element, is rethrown with the message
// entry "Failed to set attribute value. Attribute: [%1]. Value: [%2]."
void SetAttribute(const xml_holder_t& element, const std::string& name, const std::string& value);

}  // namespace xml
