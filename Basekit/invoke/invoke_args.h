#pragma once
// The arguments of a procedure call: an "InputArguments" document in, an
// "OutputArguments" document out. Handlers read and write them only through
// these classes, never parse argument XML themselves.
//
//   <InputArguments>
//     <OperationId value="{...}"/>                      a scalar: its attribute "value"
//     <DevicePath__ARRAY><value Val="a"/><value Val="b"/></DevicePath__ARRAY>   a list: "Val" per item
//   </InputArguments>
//   <OutputArguments>
//     <IsEnabled value="false"/>
//     <DevicePath__ARRAY><child value="a"/></DevicePath__ARRAY>               a list: "value" per item
//     <Response><OutputArguments>...</OutputArguments></Response>           a relayed reply
//   </OutputArguments>
//
//   void Handler(const wrap::CInvokeInputArgs& in, wrap::CInvokeOutputArgsBuilder& out) {
//       const GUID id = in.GetGuid("OperationId");
//       out.AddBool("IsEnabled", false);
//   }
//
// Argument names are UTF-8 and case-sensitive; readers take the first element
// of a name. Booleans are written "true" and "false" and read with
// util::ParseBool. Copies of an object share its document. An object and its
// document are used by one thread at a time.
//
// Output that another process printed can be kept as that text
// (CInvokeOutputArgsBuilder::FromPrinted): Print hands it on as it is, and
// the scalar readers and SetWString work on the text; anything else makes the
// document from it first. While the text is kept, `document` and `root` are
// null; copies share the text, each with the values set on it.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>

#include <windows.h>

#include "Basekit/xml/xml_holder.h"

namespace wrap {

// The element of a relayed reply.
extern const char kResponseElement[];

// A document with its root element; the scalar writers work on either kind of
// arguments (the forwarding of calls sets arguments of input documents).
class CInvokeArgsTree {
public:
    // Appends an element of the name under the root.
    xml::xml_holder_t AddElement(const std::string& name);
    // AddElement with the attribute "value" set to the UTF-8 form of the value.
    xml::xml_holder_t AddWString(const std::string& name, const std::u16string& value);
    // Replaces "value" of the first element of the name under the root; AddWString when there is none.
    void SetWString(const std::string& name, const std::u16string& value);

    // The document as xml::PrintDocument prints it; a kept text as it is, with the values set since.
    std::string Print() const&;
    // The same, the kept text handed over rather than copied when nothing else shares it.
    std::string Print() &&;

    // Made when a kept text is read otherwise than through the readers of the text.
    mutable boost::shared_ptr<TiXmlDocument> document;
    mutable xml::xml_holder_t root;

    // The document for log lines: every element under the root by its name, a
    // scalar as its "value", a list as "{ a, b }" (items by "value", else
    // "Val", else "<<unknown attribute format>>"; no items "{  }"). Nodes that
    // are no elements are left out; a later name replaces an earlier one. A
    // failure logs the document on "cli" and gets the trace entry "Fatal
    // logic error: Failed to convert xml document to std::map<wstr,wstr>".
    std::map<std::u16string, std::u16string> GetNameValueMap() const;

protected:
    CInvokeArgsTree() = default;
    // A new document with an empty root of the name.
    explicit CInvokeArgsTree(const std::string& rootName);
    // The text (UTF-16) parsed; the root of the name required.
    CInvokeArgsTree(const std::u16string& text, const std::string& rootName);
    // A parsed document; `root` is null when it has no root of the name.
    CInvokeArgsTree(xml::document_ptr parsed, const std::string& rootName);

    // A text in the printer's form and its outline.
    struct SPrinted {
        std::string text;
        xml::SPrintedOutline outline;
    };
    // The kept text's argument of the name, or null when there is none or no text is kept.
    const xml::SPrintedOutline::SArgument* PrintedArgument(const std::string& name) const;
    // The document of a kept text, made now; nothing when none is kept.
    void Materialize() const;
    // The kept text of this object alone, the values set on it written in;
    // false when there is none.
    bool OwnPrinted();
    // Scalars appended to the kept text, in the printer's form (the document
    // printed and kept first; one that the outline does not read stays a
    // document and gets them as AddWString adds them).
    void AppendPrinted(const std::vector<std::pair<std::string, std::string_view>>& arguments);

    mutable std::shared_ptr<SPrinted> printed_;
    // The values set on the kept text: each argument's new value as written.
    mutable std::map<std::size_t, std::string> changed_;
};

// The input arguments of a call. Every getter's failure carries the trace
// entry of its kind naming the argument, for example "Failed to retrieve value
// of the integer attribute 'Count'.".
class CInvokeInputArgs : public CInvokeArgsTree {
public:
    // An empty "InputArguments" document.
    CInvokeInputArgs();
    // Parses the text; fails as xml::ParseDocument, or with "There is no node
    // with the specified name: [InputArguments]." without the root.
    explicit CInvokeInputArgs(const std::u16string& text);
    // A parsed document. Without the root it is still taken: the readers fail
    // when they look for it, and `root` is null.
    explicit CInvokeInputArgs(xml::document_ptr parsed);

    // The argument's element, or a null node; the document must have its root.
    xml::xml_holder_t FindArgument(const std::string& name) const;
    // The same; an absent argument fails with "Value of the argument '%1' is not defined.".
    xml::xml_holder_t GetArgument(const std::string& name) const;
    // The attribute "value" of the argument, required.
    std::u16string GetValueText(const std::string& name) const;

    std::u16string GetWString(const std::string& name) const;
    std::string GetString(const std::string& name) const;  // UTF-8
    // The value deciphered with the process's credential key.
    std::u16string GetCipheredWString(const std::string& name) const;
    // "Val" of every child of the argument, in order (children of any name).
    std::vector<std::u16string> GetWStringList(const std::string& name) const;
    GUID GetGuid(const std::string& name) const;
    // Signed decimal read like strtol: blanks and a sign allowed, trailing characters ignored.
    std::int32_t GetInt(const std::string& name) const;
    std::uint64_t GetUInt64(const std::string& name) const;
    // Unsigned decimal read like strtoul: "-1" is 4294967295, larger values saturate.
    std::uint32_t GetUInt(const std::string& name) const;
    // GetUInt, or the default when the argument is absent or anything fails.
    std::uint32_t GetUIntOrDefault(const std::string& name, std::uint32_t defaultValue) const noexcept;
    // GetWStringList with every item as UTF-8.
    std::vector<std::string> GetStringList(const std::string& name) const;
    bool GetBool(const std::string& name) const;
    // false when the argument is absent or anything fails.
    bool GetBoolOrFalse(const std::string& name) const noexcept;

    // Every element of the name under the root gets exactly these items (one
    // element "value" with "Val" per item); with none, one such element is appended.
    void SetWStringList(const std::string& name, const std::vector<std::u16string>& items);
};

// The output arguments of a call under construction.
class CInvokeOutputArgsBuilder : public CInvokeArgsTree {
public:
    // An empty "OutputArguments" document.
    CInvokeOutputArgsBuilder();
    // Parses an output document received from a child process; the root required.
    explicit CInvokeOutputArgsBuilder(const std::u16string& text);
    // A parsed document; the root required.
    explicit CInvokeOutputArgsBuilder(xml::document_ptr parsed);
    // An "OutputArguments" document printed by xml::PrintDocument, kept as
    // that text, which is taken, when it is exactly in the printer's form
    // (xml::OutlinePrinted, one pass); nullopt for any other text, which is
    // left to be parsed.
    static std::optional<CInvokeOutputArgsBuilder> FromPrinted(std::string& text);
    // Whether the object holds a kept text (and no document).
    bool IsPrinted() const { return printed_ != nullptr; }
    // The bytes of the kept text; 0 when none is kept.
    std::size_t KeptBytes() const { return printed_ ? printed_->text.size() : 0; }

    void AddString(const std::string& name, const std::string& value);  // value UTF-8
    // Scalars as AddString adds them, in order, written straight into the
    // text the object keeps from then on (its document printed first), each
    // value in one pass: an answer of many MiB is not copied into a document
    // and printed again.
    void AddStrings(const std::vector<std::pair<std::string, std::string_view>>& arguments);
    void AddBool(const std::string& name, bool value);
    // An element of the name holding one "child" element with "value" per item;
    // the element is there also for no items.
    void AddWStringList(const std::string& name, const std::vector<std::u16string>& items);
    void AddStringList(const std::string& name, const std::vector<std::string>& items);  // items UTF-8
    void AddUInt64List(const std::string& name, const std::vector<std::uint64_t>& items);
    void AddBoolList(const std::string& name, const std::vector<bool>& items);
    // AddWStringList of the items escaped with util::TildeEscape.
    void AddEscapedStringList(const std::string& name, const std::vector<std::u16string>& items);
    // The items as unsigned decimal numbers (-1 is 4294967295).
    void AddIntList(const std::string& name, const std::vector<std::int32_t>& items);
    // The value as a signed decimal number (all bits set is -1).
    void AddUInt(const std::string& name, std::uint32_t value);
    // Appends a "Response" element holding a copy of the other document's root
    // element with all its content; without a node fails with "XML node is null".
    void AddResponse(const boost::shared_ptr<CInvokeOutputArgsBuilder>& other);

    // Whether an element of the name is under the root.
    bool HasArgument(const std::string& name) const;
    // The first element of the name under the root; none is a failure.
    xml::xml_holder_t GetArgument(const std::string& name) const;
    std::u16string GetWString(const std::string& name) const;
    GUID GetGuid(const std::string& name) const;
    bool GetBool(const std::string& name) const;

private:
    struct SKept {};
    explicit CInvokeOutputArgsBuilder(SKept) {}
};

// An output document received from elsewhere, read only.
class CInvokeOutputArgs {
public:
    // Parses the text; the root is looked up by the readers.
    explicit CInvokeOutputArgs(const std::u16string& text);
    // A parsed document; the root is looked up by the readers.
    explicit CInvokeOutputArgs(xml::document_ptr parsed);

    xml::xml_holder_t FindArgument(const std::string& name) const;
    xml::xml_holder_t GetArgument(const std::string& name) const;
    std::u16string GetValueText(const std::string& name) const;
    std::u16string GetWString(const std::string& name) const;

    boost::shared_ptr<TiXmlDocument> document;
};

}  // namespace wrap
