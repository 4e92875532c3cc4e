#pragma once
// A small, bounded XML reader for CIM-XML documents (elements, attributes,
// character data, entities, CDATA; comments, processing instructions and the
// document type are skipped), and the escaping of text for writing XML.
// Character data keeps its whitespace exactly.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hostsim::cim::xml {

struct Element {
    std::u16string name;
    std::vector<std::pair<std::u16string, std::u16string>> attributes;
    std::vector<std::unique_ptr<Element>> children;
    std::u16string text;  // character data directly inside the element, concatenated

    // Attribute by name (case-insensitive), or null.
    const std::u16string* Attr(std::u16string_view attrName) const;
    // First child element of a name (case-insensitive), or null.
    const Element* Child(std::u16string_view childName) const;
};

struct Limits {
    std::size_t maxBytes = 16u << 20;
    int maxDepth = 64;
    std::size_t maxElements = 1u << 20;  // elements and attributes
};

// Parses a UTF-8 document; false with a reason on malformed input or a limit passed.
bool Parse(std::string_view utf8, std::unique_ptr<Element>& root, std::string& error, const Limits& limits = {});
bool Parse(std::u16string_view text, std::unique_ptr<Element>& root, std::string& error, const Limits& limits = {});

// Appends text with &, <, >, " and ' (and carriage returns) escaped.
void AppendEscaped(std::u16string& out, std::u16string_view text);

}  // namespace hostsim::cim::xml
