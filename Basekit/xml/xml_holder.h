#pragma once
// The XML layer of the system: every document (invocation arguments, command
// results, restore requests, replies of child tools) is parsed, walked,
// changed and printed through these functions. Names and values are UTF-8 and
// compared byte for byte. Every failure is an exception of the exc:: family.
//
//   auto doc = xml::ParseDocument(text);
//   xml::xml_holder_t args = xml::GetChildElement(xml::DocumentToNode(doc), "InputArguments");
//   xml::xml_holder_t id = xml::FindChildElement(args, "OperationId");   // node null when absent
//   if (id.node) guid = xml::GetGuidAttribute(id, "value");
//   xml::SetAttribute(xml::AddChildElement(args, "NoLog"), "value", "true");
//   std::string printed = xml::PrintDocument(doc.get());                  // one line
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/shared_ptr.hpp>

#include <tinyxml.h>
#include <windows.h>

namespace xml {

using document_ptr = boost::shared_ptr<TiXmlDocument>;

// One node of a document: the shared document keeps the node alive.
struct xml_holder_t {
    xml_holder_t() = default;
    xml_holder_t(document_ptr document, TiXmlNode* node) : doc(std::move(document)), node(node) {}

    // The node as an element, or null.
    TiXmlElement* element() const { return node ? node->ToElement() : nullptr; }

    document_ptr doc;
    TiXmlNode* node = nullptr;  // null when absent
};

// ---- parsing and printing ----

// What xml::ParseDocument does with text that is not UTF-8.
enum class NonUtf8 {
    Refuse,  // the document is refused
    Keep,    // read byte by byte: names and values keep the bytes as sent, for
             // the reader to refuse where it converts them
};
// A new document from UTF-8 text (a byte-order mark allowed). Text that holds
// a NUL or nests elements deeper than xml::kMaxNesting is refused before the
// parser sees it, and so is text that is not UTF-8 unless kept. Fails with
// "XML error: [description]. Error code: [id]." and the trace entry "Failed to
// parse XML content. Source content: [...]." quoting the text shortened and
// with its credentials masked. A plain document (one element of elements and
// their attributes, ASCII names, values in either quote with the five named
// references, whitespace between the markup; what PrintDocument writes among
// them) is read in one pass into the document TinyXML's parser makes of it;
// any other text is read by that parser.
document_ptr ParseDocument(const std::string& text, NonUtf8 nonUtf8 = NonUtf8::Refuse);
// ParseDocument for a document that another process printed with
// PrintDocument (an answer of many MiB).
document_ptr ParsePrintedDocument(const std::string& text);
// The node and its subtree on one line, without indentation or line breaks.
std::string PrintDocument(const TiXmlNode* node);

// Where a part of a text lies.
struct SPrintedSpan {
    std::size_t at = 0;
    std::size_t size = 0;
};
// The outline of a text exactly as PrintDocument prints a document of elements
// and attributes: the root's name and, for each child of the root in order,
// its name and its attribute "value" as written, its quotes included.
struct SPrintedOutline {
    struct SArgument {
        SPrintedSpan name;
        SPrintedSpan value;
        bool hasValue = false;
    };
    SPrintedSpan root;
    std::vector<SArgument> arguments;
};
// Reads the outline of the text in one pass, without making a document: true
// only for UTF-8 text of one element, nested less deeply than xml::kMaxNesting,
// written byte for byte as PrintDocument writes the document that
// ParseDocument makes of it (so that text is its own print); false for any
// other text, which then has to be parsed.
[[nodiscard]] bool OutlinePrinted(const std::string& text, SPrintedOutline& outline);
// An attribute's value written as PrintDocument writes it, its quotes included.
std::string PrintAttributeValue(const std::string& value);
// The same written at the end of `out`, in one pass over the value.
void AppendAttributeValue(std::string& out, std::string_view value);
// The same for a value that is UTF-8 text, checked in that pass: false, with
// `out` as it was, for any other value.
[[nodiscard]] bool AppendUtf8AttributeValue(std::string& out, std::string_view value);
// A text node's content written at the end of `out` as PrintDocument writes it.
void AppendText(std::string& out, std::string_view text);
// The value that a quoted value of an outline stands for.
std::string ReadPrintedValue(std::string_view written);
// The text itself up to 128 bytes; else its first 128 bytes (even inside a
// character), "..., length: " and the length in bytes.
std::string ShortenForLog(const std::string& text);

// ---- navigation and creation ----

// The document itself as a node; fails with "Failed to convert document to node".
xml_holder_t DocumentToNode(const document_ptr& doc);
// A new element after the document's last top-level node.
xml_holder_t AddRootElement(const document_ptr& doc, const std::string& name);
// A new element after the parent's last child; the parent must be the document
// or an element, else "Failed to create XML element [name]. Parent node is not specified.".
xml_holder_t AddChildElement(const xml_holder_t& parent, const std::string& name);
// The first child (of any kind) whose value equals the name; none fails with
// "There is no node with the specified name: [name].".
xml_holder_t GetChildElement(const xml_holder_t& parent, const std::string& name);
// As GetChildElement, with a null node when there is none.
xml_holder_t FindChildElement(const xml_holder_t& parent, const std::string& name);
// Appends every child node, in document order; a null parent has none.
void GetChildNodes(const xml_holder_t& parent, std::vector<xml_holder_t>& out);
// Appends every child whose value equals the name, in document order.
void GetChildrenByName(const xml_holder_t& parent, const std::string& name, std::vector<xml_holder_t>& out);

// ---- attributes (a node that is no element has none) ----

// Fails with "Attribute value is not specified. Attribute: [name]." when missing.
std::string GetAttribute(const xml_holder_t& element, const std::string& name);
// The same value as the document holds it, valid while the node is there: for
// readers that convert it at once.
const std::string& AttributeText(const TiXmlNode* node, std::string_view name);
// false when missing; else the value in `out`.
[[nodiscard]] bool QueryAttribute(const xml_holder_t& element, const std::string& name, std::string& out);
// The value as a GUID, with or without braces; a failure gets the trace entry
// "Failed to retrieve value of the GUID attribute 'name'.".
GUID GetGuidAttribute(const xml_holder_t& element, const std::string& name);
// false when missing; else the value read as a boolean ("true", "false" and "0"
// in any case; every other text, the empty one included, is true).
[[nodiscard]] bool QueryBoolAttribute(const xml_holder_t& element, const std::string& name, bool& out);

// Sets the attribute, replacing one of the same name. A failure, also a holder
// without an element, is rethrown with the message entry "Failed to set
// attribute value. Attribute: [%1]. Value: [%2]."
void SetAttribute(const xml_holder_t& element, const std::string& name, const std::string& value);
// "true" or "false".
void SetBoolAttribute(const xml_holder_t& element, const std::string& name, bool value);
// Signed decimal.
void SetIntAttribute(const xml_holder_t& element, const std::string& name, std::int32_t value);

}  // namespace xml
