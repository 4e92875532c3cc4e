/*
 * Builds, edits and reads the XML of a call's input and output arguments, which sit as elements
 * under a fixed root. CInvokeArgsTree works on one of two forms: a TinyXML document with its root
 * node, or a printed text with an outline of spans into it. While the text is kept, changed_ holds
 * replaced values by argument index until Print splices them in. AppendPrinted goes from document
 * to text, and Materialize goes back when an operation needs nodes. CInvokeInputArgs and
 * CInvokeOutputArgs look arguments up in the document by name on every read.
 */
#include "Basekit/invoke/invoke_args.h"

#include <boost/make_shared.hpp>

#include "Basekit/crypto/xor/xor_cipher.h"
#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/guid.h"
#include "Basekit/runtime/numbers.h"
#include "Basekit/runtime/strutil.h"
#include "Basekit/runtime/unicode.h"

namespace wrap {

const char kResponseElement[] = "Response";

namespace {

const char kInputRoot[] = "InputArguments";
const char kOutputRoot[] = "OutputArguments";
// Names the value attribute of an argument, and in SetWStringList also the element of a list item.
const char kValue[] = "value";

// The argument under the root of a parsed document, or a null node.
xml::xml_holder_t FindUnderRoot(const boost::shared_ptr<TiXmlDocument>& document, const char* rootName,
                                const std::string& name) {
    try {
        return xml::FindChildElement(xml::GetChildElement(xml::DocumentToNode(document), rootName), name);
    } catch (const std::exception& e) {
        // Has to leave by throwing, since the function has no value to return after it.
        exc::rethrow_with_trace("Failed to find argument node '%1'.", name, e);
    }
}

// Turns a null node into an exception that names the argument, so that callers can use the node
// without a check of their own.
xml::xml_holder_t Required(const xml::xml_holder_t& argument, const std::string& name) {
    if (!argument.node) throw exc::runtime_exc_t("Value of the argument '%1' is not defined.", name);
    return argument;
}

std::u16string ValueOf(const xml::xml_holder_t& element) {
    return util::Utf8ToWide(xml::AttributeText(element.node, kValue));
}

const char* BoolText(bool value) { return value ? "true" : "false"; }

// The result is a view into text: it ends with that string and goes stale once the string is
// changed.
std::string_view SpanOf(const std::string& text, xml::SPrintedSpan span) {
    return std::string_view(text).substr(span.at, span.size);
}

// Runs a getter's steps; a failure gets the getter's trace entry.
template <class F>
auto Wrapped(const char* pattern, const std::string& name, F&& read) -> decltype(read()) {
    // Only exceptions derived from std::exception get the entry; others pass through as thrown.
    try {
        return read();
    } catch (const std::exception& e) {
        exc::rethrow_with_trace(pattern, name, e);
    }
}

}  // namespace

// ---- both kinds ----

CInvokeArgsTree::CInvokeArgsTree(const std::string& rootName)
    : document(boost::make_shared<TiXmlDocument>()), root(xml::AddRootElement(document, rootName)) {}

// The initializer of root reads document, so document has to be declared before root in the class:
// members are initialized in declaration order, not in the order written here.
CInvokeArgsTree::CInvokeArgsTree(const std::u16string& text, const std::string& rootName)
    : document(xml::ParseDocument(util::WideToUtf8(text))),
      root(xml::GetChildElement(xml::DocumentToNode(document), rootName)) {}

// Uses FindChildElement where the text constructor uses GetChildElement, so root can be null
// afterwards; CInvokeOutputArgsBuilder checks for that.
CInvokeArgsTree::CInvokeArgsTree(xml::document_ptr parsed, const std::string& rootName)
    : document(std::move(parsed)), root(xml::FindChildElement(xml::DocumentToNode(document), rootName)) {}

// Moves the text out instead of copying it, which is allowed only if no replaced value is waiting
// and no other object shares printed_. Afterwards the object holds neither text nor document.
std::string CInvokeArgsTree::Print() && {
    if (printed_ && changed_.empty() && printed_.use_count() == 1) {
        std::string text = std::move(printed_->text);
        printed_.reset();
        document.reset();
        root = {};
        return text;
    }
    return std::as_const(*this).Print();
}

// Copies the kept text and puts each replaced value in place of its old span. If a value of 3
// bytes at offset 12 becomes one of 4 bytes, the first 12 bytes are copied, then the 4 new ones,
// then the rest from offset 15.
std::string CInvokeArgsTree::Print() const& {
    if (!printed_) return xml::PrintDocument(document.get());
    const SPrinted& kept = *printed_;
    if (changed_.empty()) return kept.text;
    std::string out;
    out.reserve(kept.text.size() + 64);
    std::size_t at = 0;
    // The offset at only moves forward, so this relies on changed_ running in ascending index
    // order and on the outline listing arguments in text order.
    for (const auto& [index, written] : changed_) {
        const xml::SPrintedSpan value = kept.outline.arguments[index].value;
        out.append(kept.text, at, value.at - at);
        out += written;
        at = value.at + value.size;
    }
    out.append(kept.text, at, std::string::npos);
    return out;
}

// Returns the first argument of that name, or null if there is none or no text is kept. The
// pointer goes into the outline's vector, so an append to that vector can invalidate it.
const xml::SPrintedOutline::SArgument* CInvokeArgsTree::PrintedArgument(const std::string& name) const {
    if (!printed_) return nullptr;
    for (const auto& argument : printed_->outline.arguments)
        if (SpanOf(printed_->text, argument.name) == name) return &argument;
    return nullptr;
}

// Readies the kept text for editing in place, and returns false if there is none. A text that is
// shared, or has replaced values waiting, is first printed into a copy of its own and outlined
// again, because a value of another length shifts the spans after it.
bool CInvokeArgsTree::OwnPrinted() {
    if (!printed_) return false;
    if (changed_.empty() && printed_.use_count() == 1) return true;
    auto own = std::make_shared<SPrinted>();
    own->text = Print();
    // The values set are written as the printer writes them: the text keeps its form.
    if (!xml::OutlinePrinted(own->text, own->outline))
        throw exc::runtime_exc_t("Fatal logic error: the kept arguments are not in the printer's form");
    // Swapped in only after the new outline is complete: a throw above leaves the old text and its
    // replaced values as they were.
    printed_ = std::move(own);
    changed_.clear();
    return true;
}

// Replaces the kept text with a parsed document, and does nothing if no text is kept. Being const,
// it also runs from readers such as GetArgument, so a read can change the form that the object
// holds.
void CInvokeArgsTree::Materialize() const {
    if (!printed_) return;
    const std::string text = Print();
    // A copy, not a view, because printed_ is released below.
    const std::string rootName(SpanOf(printed_->text, printed_->outline.root));
    document = xml::ParsePrintedDocument(text);
    root = xml::GetChildElement(xml::DocumentToNode(document), rootName);
    printed_.reset();
    changed_.clear();
}

std::map<std::u16string, std::u16string> CInvokeArgsTree::GetNameValueMap() const {
    Materialize();
    try {
        if (!root.node) throw exc::runtime_exc_t("Unable to retrieve name of the uninitialized node.");
        std::map<std::u16string, std::u16string> map;
        std::vector<xml::xml_holder_t> children;
        xml::GetChildNodes(root, children);
        for (const auto& child : children) {
            if (!child.node) throw exc::runtime_exc_t("Unable to retrieve name of the uninitialized node.");
            if (!child.element()) continue;
            std::string text;
            // An argument without a value attribute is shown as a list of its child elements:
            // items a and b give "{ a, b }", and no items give "{  }" with two spaces.
            if (!xml::QueryAttribute(child, kValue, text)) {
                std::vector<xml::xml_holder_t> items;
                xml::GetChildNodes(child, items);
                text = "{";
                bool first = true;
                for (const auto& item : items) {
                    if (!item.element()) continue;
                    if (!first) text += ",";
                    first = false;
                    std::string value;
                    // Both item forms are accepted: "value" as AddWStringList writes it, and "Val"
                    // as SetWStringList does.
                    if (xml::QueryAttribute(item, kValue, value) || xml::QueryAttribute(item, "Val", value))
                        text += " " + value;
                    else
                        text += " <<unknown attribute format>>";
                }
                text += first ? "  }" : " }";
            }
            // With repeated names the last element wins.
            map[util::Utf8ToWide(child.node->Value())] = util::Utf8ToWide(text);
        }
        return map;
    } catch (const std::exception& e) {
        logging::cli_section().error("Document: " + xml::PrintDocument(document.get()));
        exc::rethrow_with_trace("Fatal logic error: Failed to convert xml document to std::map<wstr,wstr>", e);
    }
}

// Does not look for an existing element of that name, so calling it twice gives two arguments; use
// SetWString to replace a value.
xml::xml_holder_t CInvokeArgsTree::AddElement(const std::string& name) {
    Materialize();
    return xml::AddChildElement(root, name);
}

xml::xml_holder_t CInvokeArgsTree::AddWString(const std::string& name, const std::u16string& value) {
    xml::xml_holder_t element = AddElement(name);
    xml::SetAttribute(element, kValue, util::WideToUtf8(value));
    return element;
}

// Replaces the argument's value, or adds the argument if it is missing. On a kept text, an
// existing value is only noted in changed_, so other objects that share the text do not see the
// change and nothing is parsed.
void CInvokeArgsTree::SetWString(const std::string& name, const std::u16string& value) {
    if (const auto* argument = PrintedArgument(name); argument && argument->hasValue) {
        // The pointer difference is the argument's index in the outline: the third argument gives
        // 2. Setting the same argument again overwrites the earlier entry.
        changed_[static_cast<std::size_t>(argument - printed_->outline.arguments.data())] = xml::PrintAttributeValue(
            util::WideToUtf8(value));
        return;
    }
    // A new argument of a kept text goes on as text.
    if (printed_ && !PrintedArgument(name)) {
        const std::string utf8 = util::WideToUtf8(value);
        AppendPrinted({{name, utf8}});
        return;
    }
    // Reached when no text is kept, or when the argument was printed without a value attribute, as
    // a list is, and so has no span to replace.
    Materialize();
    const xml::xml_holder_t existing = xml::FindChildElement(root, name);
    if (existing.node)
        xml::SetAttribute(existing, kValue, util::WideToUtf8(value));
    else
        AddWString(name, value);
}

// ---- input ----

CInvokeInputArgs::CInvokeInputArgs() : CInvokeArgsTree(kInputRoot) {}

CInvokeInputArgs::CInvokeInputArgs(const std::u16string& text) : CInvokeArgsTree(text, kInputRoot) {}

CInvokeInputArgs::CInvokeInputArgs(xml::document_ptr parsed) : CInvokeArgsTree(std::move(parsed), kInputRoot) {}

xml::xml_holder_t CInvokeInputArgs::FindArgument(const std::string& name) const {
    return FindUnderRoot(document, kInputRoot, name);
}

xml::xml_holder_t CInvokeInputArgs::GetArgument(const std::string& name) const {
    return Required(FindArgument(name), name);
}

std::u16string CInvokeInputArgs::GetValueText(const std::string& name) const { return ValueOf(GetArgument(name)); }

std::u16string CInvokeInputArgs::GetWString(const std::string& name) const {
    return Wrapped("Failed to retrieve value of the unicode attribute '%1'.", name, [&] { return GetValueText(name); });
}

std::string CInvokeInputArgs::GetString(const std::string& name) const {
    return Wrapped("Failed to retrieve value of the multibyte attribute '%1'.", name,
                   [&] { return util::WideToUtf8(GetValueText(name)); });
}

// Decrypts inside the wrapper, so that an exception from the cipher gets the same trace entry as a
// missing argument.
std::u16string CInvokeInputArgs::GetCipheredWString(const std::string& name) const {
    return Wrapped("Failed to retrieve value of the secured unicode attribute '%1'.", name,
                   [&] { return cryptlib::CXorCipher(cryptlib::CredentialKey()).Decrypt(GetValueText(name)); });
}

std::vector<std::u16string> CInvokeInputArgs::GetWStringList(const std::string& name) const {
    return Wrapped("Failed to retrieve value of the multibyte array attribute '%1'.", name, [&] {
        // The holder is a temporary, but the node belongs to the document, which this object keeps
        // alive during the loops.
        const TiXmlNode* list = GetArgument(name).node;
        std::size_t count = 0;
        // A first pass only counts the children, so that the vector allocates once.
        for (const TiXmlNode* c = list->FirstChild(); c; c = c->NextSibling()) ++count;
        std::vector<std::u16string> items;
        items.reserve(count);
        for (const TiXmlNode* c = list->FirstChild(); c; c = c->NextSibling())
            items.push_back(util::Utf8ToWide(xml::AttributeText(c, "Val")));
        return items;
    });
}

GUID CInvokeInputArgs::GetGuid(const std::string& name) const {
    return Wrapped("Failed to retrieve value of the GUID attribute '%1'.", name, [&] {
        GUID guid{};
        util::StringToGuid(GetValueText(name), guid);
        return guid;
    });
}

std::int32_t CInvokeInputArgs::GetInt(const std::string& name) const {
    return Wrapped("Failed to retrieve value of the integer attribute '%1'.", name,
                   [&] { return util::ParseInt32(util::WideToUtf8(GetValueText(name)), 10); });
}

std::uint64_t CInvokeInputArgs::GetUInt64(const std::string& name) const {
    return Wrapped("Failed to retrieve value of the UInt64 attribute '%1'.", name,
                   [&] { return util::ParseUInt64(util::WideToUtf8(GetValueText(name))); });
}

std::uint32_t CInvokeInputArgs::GetUInt(const std::string& name) const {
    return Wrapped("Failed to retrieve value of the unsigned int attribute '%1'.", name,
                   [&] { return util::ParseUInt32(util::WideToUtf8(GetValueText(name))); });
}

// Gives the default both for a missing argument and for one whose value fails to parse, so the
// caller cannot tell these apart. The catch-all is needed because an exception leaving a noexcept
// function ends the process.
std::uint32_t CInvokeInputArgs::GetUIntOrDefault(const std::string& name, std::uint32_t defaultValue) const noexcept {
    try {
        return FindArgument(name).node ? GetUInt(name) : defaultValue;
    } catch (...) {
        return defaultValue;
    }
}

std::vector<std::string> CInvokeInputArgs::GetStringList(const std::string& name) const {
    return Wrapped("Failed to retrieve value of the multibyte array attribute '%1'.", name, [&] {
        std::vector<std::string> items;
        // GetWStringList wraps its own failures, so a failure there carries this trace entry
        // twice.
        for (const auto& item : GetWStringList(name)) items.push_back(util::WideToUtf8(item));
        return items;
    });
}

bool CInvokeInputArgs::GetBool(const std::string& name) const {
    return Wrapped("Failed to retrieve value of the boolean attribute '%1'.", name,
                   [&] { return util::ParseBool(util::WideToUtf8(GetValueText(name))); });
}

// Returns false for a missing argument, for a failed lookup or parse, and for a value that parses
// as false. Nothing is thrown.
bool CInvokeInputArgs::GetBoolOrFalse(const std::string& name) const noexcept {
    try {
        const xml::xml_holder_t argument = FindArgument(name);
        return argument.node && util::ParseBool(util::WideToUtf8(ValueOf(argument)));
    } catch (...) {
        return false;
    }
}

// Writes the items in the form GetWStringList reads, one child per item with its text in "Val".
// Every list of that name gets the items, not just the first; if there is none, one is added.
// Empty items leave an empty list element rather than no element.
void CInvokeInputArgs::SetWStringList(const std::string& name, const std::vector<std::u16string>& items) {
    auto fill = [&](const xml::xml_holder_t& list) {
        for (const auto& item : items)
            xml::SetAttribute(xml::AddChildElement(list, kValue), "Val", util::WideToUtf8(item));
    };
    std::vector<xml::xml_holder_t> lists;
    xml::GetChildrenByName(root, name, lists);
    if (lists.empty()) {
        fill(AddElement(name));
        return;
    }
    for (const auto& list : lists) {
        // Clear removes the old children but keeps the list element with its attributes, so the
        // items replace the earlier ones instead of following them.
        list.node->Clear();
        fill(list);
    }
}

// ---- output under construction ----

CInvokeOutputArgsBuilder::CInvokeOutputArgsBuilder() : CInvokeArgsTree(kOutputRoot) {}

CInvokeOutputArgsBuilder::CInvokeOutputArgsBuilder(const std::u16string& text) : CInvokeArgsTree(text, kOutputRoot) {}

CInvokeOutputArgsBuilder::CInvokeOutputArgsBuilder(xml::document_ptr parsed)
    : CInvokeArgsTree(std::move(parsed), kOutputRoot) {
    // The base constructor can leave root null, and the methods that add arguments need a root to
    // add to.
    if (!root.node) root = xml::GetChildElement(xml::DocumentToNode(document), kOutputRoot);
}

// Starts from a printed text without building a document. The text is moved from only after it
// could be outlined and its root name matched, so on nullopt the caller can still parse it another
// way.
std::optional<CInvokeOutputArgsBuilder> CInvokeOutputArgsBuilder::FromPrinted(std::string& text) {
    auto kept = std::make_shared<SPrinted>();
    if (!xml::OutlinePrinted(text, kept->outline) || SpanOf(text, kept->outline.root) != kOutputRoot)
        return std::nullopt;
    // The outline made before the move stays valid, since its spans are offsets and not pointers.
    kept->text = std::move(text);
    CInvokeOutputArgsBuilder output{SKept{}};
    output.printed_ = std::move(kept);
    return output;
}

void CInvokeOutputArgsBuilder::AddString(const std::string& name, const std::string& value) {
    AddWString(name, util::Utf8ToWide(value));
}

// Writes arguments directly into the printed text, without creating nodes. The text is made this
// object's own, the root's end tag is cut off, the arguments are written and outlined, and the end
// tag is put back. Names already present are not looked for, so they would be repeated.
void CInvokeArgsTree::AppendPrinted(const std::vector<std::pair<std::string, std::string_view>>& arguments) {
    if (arguments.empty()) return;
    if (!OwnPrinted()) {
        // The document printed once: the text kept from here on.
        auto kept = std::make_shared<SPrinted>();
        // Built in a local first: if the outline cannot be read, the document is still in place
        // and takes the arguments as nodes.
        kept->text = xml::PrintDocument(document.get());
        if (!xml::OutlinePrinted(kept->text, kept->outline)) {
            // A document the printer's outline does not read (text under the root ...) stays a document.
            for (const auto& [name, value] : arguments) AddWString(name, util::Utf8ToWide(value));
            return;
        }
        printed_ = std::move(kept);
        // From here on only the text is kept up to date; the document would lack the arguments
        // appended below.
        document.reset();
        root = {};
    }
    SPrinted& kept = *printed_;
    std::string& text = kept.text;
    const std::string_view rootName = SpanOf(text, kept.outline.root);
    // Built as a string of its own because rootName is a view into text, which is resized and may
    // move below.
    const std::string end = "</" + std::string(rootName) + ">";
    // The 16 covers the 13 fixed bytes of an argument: the opening bracket, " value=", two quotes
    // and the 3 closing characters. A name of 4 and a value of 10 bytes reserve 40 and need 27 if
    // nothing is escaped.
    std::size_t bytes = end.size();
    // Room for every value written twice as long: untouched room costs no memory.
    for (const auto& [name, value] : arguments) bytes += name.size() + 2 * value.size() + 16;
    // A text with arguments ends in the root's end tag, so this ending marks an empty root.
    if (std::string_view(text).ends_with(" />")) {
        // A root without arguments: written empty, it gets its end tag now.
        text.resize(text.size() - 3);
        text += '>';
    } else {
        text.resize(text.size() - end.size());
    }
    text.reserve(text.size() + bytes);
    std::string replaced;
    for (const auto& [name, given] : arguments) {
        xml::SPrintedOutline::SArgument argument;
        text += '<';
        argument.name = {text.size(), name.size()};
        text += name;
        text += " value=";
        // The span starts right after the equals sign and so includes the quotes; Print and
        // GetWString treat the quoted value as one piece.
        argument.value.at = text.size();
        // An ill-formed sequence becomes U+FFFD, as AddString's conversion makes it.
        if (!xml::AppendUtf8AttributeValue(text, given)) {
            // Written at the offset already noted in argument.value.at, so this relies on the
            // failed call having added nothing to text.
            replaced = util::WideToUtf8(util::Utf8ToWide(given));
            xml::AppendAttributeValue(text, replaced);
        }
        argument.value.size = text.size() - argument.value.at;
        argument.hasValue = true;
        text += " />";
        // Pushed in the order of the text, which the forward splice in Print depends on.
        kept.outline.arguments.push_back(argument);
    }
    // Between the cut above and this line the text has no end tag and is not a complete document.
    text += end;
}

void CInvokeOutputArgsBuilder::AddStrings(const std::vector<std::pair<std::string, std::string_view>>& arguments) {
    AppendPrinted(arguments);
}

// Works on a node, so a kept text is parsed first, and the next AddStrings prints the document
// again. Grouping the calls of each kind avoids repeated switches.
void CInvokeOutputArgsBuilder::AddBool(const std::string& name, bool value) {
    xml::SetAttribute(AddElement(name), kValue, BoolText(value));
}

// Items are "child" elements with a "value" attribute, unlike the "Val" items of SetWStringList,
// so GetWStringList does not read this form.
void CInvokeOutputArgsBuilder::AddWStringList(const std::string& name, const std::vector<std::u16string>& items) {
    const xml::xml_holder_t list = AddElement(name);
    for (const auto& item : items)
        xml::SetAttribute(xml::AddChildElement(list, "child"), kValue, util::WideToUtf8(item));
}

void CInvokeOutputArgsBuilder::AddStringList(const std::string& name, const std::vector<std::string>& items) {
    std::vector<std::u16string> wide;
    wide.reserve(items.size());
    for (const auto& item : items) wide.push_back(util::Utf8ToWide(item));
    AddWStringList(name, wide);
}

void CInvokeOutputArgsBuilder::AddUInt64List(const std::string& name, const std::vector<std::uint64_t>& items) {
    std::vector<std::u16string> texts;
    texts.reserve(items.size());
    for (const std::uint64_t item : items) texts.push_back(util::Utf8ToWide(util::ToString(item)));
    AddWStringList(name, texts);
}

void CInvokeOutputArgsBuilder::AddBoolList(const std::string& name, const std::vector<bool>& items) {
    std::vector<std::u16string> texts;
    texts.reserve(items.size());
    for (const bool item : items) texts.push_back(item ? u"true" : u"false");
    AddWStringList(name, texts);
}

// TildeEscape works on UTF-8, hence the conversion there and back before the shared list writer.
void CInvokeOutputArgsBuilder::AddEscapedStringList(const std::string& name, const std::vector<std::u16string>& items) {
    std::vector<std::u16string> escaped;
    escaped.reserve(items.size());
    for (const auto& item : items) escaped.push_back(util::Utf8ToWide(util::TildeEscape(util::WideToUtf8(item))));
    AddWStringList(name, escaped);
}

// Negative items are written as their unsigned 32-bit equivalent: -1 becomes 4294967295.
void CInvokeOutputArgsBuilder::AddIntList(const std::string& name, const std::vector<std::int32_t>& items) {
    std::vector<std::string> texts;
    texts.reserve(items.size());
    for (const std::int32_t item : items) texts.push_back(util::ToString(static_cast<std::uint32_t>(item)));
    AddStringList(name, texts);
}

// Values above 2147483647 are written as negative numbers: 4294967295 becomes -1.
void CInvokeOutputArgsBuilder::AddUInt(const std::string& name, std::uint32_t value) {
    AddWString(name, util::Utf8ToWide(util::ToString(static_cast<std::int32_t>(value))));
}

void CInvokeOutputArgsBuilder::AddResponse(const boost::shared_ptr<CInvokeOutputArgsBuilder>& other) {
    const xml::xml_holder_t response = AddElement(kResponseElement);
    // While other keeps a text it has no usable root, so it is turned into a document first.
    // InsertEndChild then copies the whole tree, root element included, and other keeps its own
    // nodes.
    if (other) other->Materialize();
    if (!response.node || !other || !other->root.node) throw exc::runtime_exc_t("XML node is null");
    response.node->InsertEndChild(*other->root.node);
}

// A kept text is answered from its outline, without parsing.
bool CInvokeOutputArgsBuilder::HasArgument(const std::string& name) const {
    if (printed_) return PrintedArgument(name) != nullptr;
    return xml::FindChildElement(root, name).node != nullptr;
}

xml::xml_holder_t CInvokeOutputArgsBuilder::GetArgument(const std::string& name) const {
    Materialize();
    return xml::GetChildElement(root, name);
}

// Reads from a kept text without parsing it. A value set since the text was printed is found in
// changed_ and wins over the printed one.
std::u16string CInvokeOutputArgsBuilder::GetWString(const std::string& name) const {
    if (const auto* argument = PrintedArgument(name); argument && argument->hasValue) {
        const auto changed = changed_.find(static_cast<std::size_t>(argument - printed_->outline.arguments.data()));
        return util::Utf8ToWide(xml::ReadPrintedValue(
            changed != changed_.end() ? std::string_view(changed->second) : SpanOf(printed_->text, argument->value)));
    }
    // Reached without a kept text, or if the argument is missing or has no value attribute;
    // GetArgument then works on the document.
    return ValueOf(GetArgument(name));
}

GUID CInvokeOutputArgsBuilder::GetGuid(const std::string& name) const {
    GUID guid{};
    util::StringToGuid(GetWString(name), guid);
    return guid;
}

// Unlike GetWString, this always goes through GetArgument, so a kept text is turned into a
// document.
bool CInvokeOutputArgsBuilder::GetBool(const std::string& name) const {
    return util::ParseBool(xml::GetAttribute(GetArgument(name), kValue));
}

// ---- output received ----

CInvokeOutputArgs::CInvokeOutputArgs(const std::u16string& text)
    : document(xml::ParseDocument(util::WideToUtf8(text))) {}

// The root is not looked up here but in FindArgument, so a document with another root is noticed
// only when an argument is read.
CInvokeOutputArgs::CInvokeOutputArgs(xml::document_ptr parsed) : document(std::move(parsed)) {}

xml::xml_holder_t CInvokeOutputArgs::FindArgument(const std::string& name) const {
    return FindUnderRoot(document, kOutputRoot, name);
}

xml::xml_holder_t CInvokeOutputArgs::GetArgument(const std::string& name) const {
    return Required(FindArgument(name), name);
}

std::u16string CInvokeOutputArgs::GetValueText(const std::string& name) const { return ValueOf(GetArgument(name)); }

std::u16string CInvokeOutputArgs::GetWString(const std::string& name) const {
    return Wrapped("Failed to retrieve value of the unicode attribute '%1'.", name, [&] { return GetValueText(name); });
}

}  // namespace wrap
