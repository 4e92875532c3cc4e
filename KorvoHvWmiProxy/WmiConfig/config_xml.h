#pragma once
// The XML form shared by a configuration snapshot and the object cache, and
// what their records share in building it. Under "CHvWmiConfig" and its
// "cache" element, each object is an element named by its lower-case class:
//
//   <msvm_memorysettingdata path="msvm_memorysettingdata.instanceid=&quot;m1&quot;">
//     <properties>
//       <elementname null="false" array="false">Memory</elementname>
//       <notes null="false" array="true"><value>a</value><value>b</value></notes>
//       <limit null="true" array="false"></limit>
//     </properties>
//     <links><link idx="0">msvm_processorsettingdata.instanceid="p1"</link></links>
//   </msvm_memorysettingdata>
//
// (printed on one line). Texts are plain text nodes; an element without
// children prints as "<x />". Ill-formed UTF-16 in a text is written as U+FFFD.
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "Basekit/runtime/unicode.h"
#include "Basekit/xml/xml_holder.h"

namespace wmiproxy::config_xml {

// A property's element: "null", then "array"; a scalar holds its first value
// as text (the empty text when it is null or has none), an array one "value"
// element per value.
void AddProperty(const xml::xml_holder_t& parent, const std::u16string& name, const std::list<std::u16string>& values,
                 bool isArray, bool isNull);
// A "link" element: "idx" and the target's path as text.
void AddLink(const xml::xml_holder_t& parent, std::int32_t index, const std::u16string& path);

// The object's element with its "properties" (in map order) and its "links"
// (in list order), each record writing itself.
template <class Properties, class Links>
void AddObject(const xml::xml_holder_t& parent, const std::u16string& className, const std::u16string& path,
               const Properties& properties, const Links& links) {
    const xml::xml_holder_t object = xml::AddChildElement(parent, util::WideToUtf8(className));
    xml::SetAttribute(object, "path", util::WideToUtf8(path));
    xml::xml_holder_t propertyList = xml::AddChildElement(object, "properties");
    for (const auto& entry : properties) entry.second->Serialize(propertyList);
    xml::xml_holder_t linkList = xml::AddChildElement(object, "links");
    for (const auto& link : links) link->Serialize(linkList);
}

// The same form written straight as text, byte for byte what printing the
// document of the functions above gives, without making the document: a
// snapshot of many MiB is converted and written once.
class CTextWriter {
public:
    // "<name" and its attributes, then the end of the start tag: ">" for an
    // element with children, " />" for one without.
    void Open(std::string_view name);
    void Open(std::u16string_view name) { Open(Converted(name)); }
    void Attribute(std::string_view name, std::string_view value);
    void Attribute(std::string_view name, std::u16string_view value) { Attribute(name, Converted(value)); }
    void EndStart() { text_ += '>'; }
    void EndEmpty() { text_ += " />"; }
    void Close(std::string_view name);
    void Close(std::u16string_view name) { Close(Converted(name)); }
    // A text's content, converted to UTF-8.
    void Text(std::u16string_view text);
    // Room for `size` more bytes, so that the text grows without copying what
    // it holds while it stays within them.
    void Reserve(std::size_t size) { text_.reserve(text_.size() + size); }

    std::string Take() { return std::move(text_); }

private:
    // The text in UTF-8, converted in one pass into room kept from one text to
    // the next; valid until the next conversion.
    std::string_view Converted(std::u16string_view text);

    std::string text_;
    std::unique_ptr<char[]> converted_;
    std::size_t convertedRoom_ = 0;
};

// About the size of the text WriteCache writes for the objects, from the sizes
// of their names, paths and values and the markup around them, found without
// converting them: exact for ASCII texts that hold nothing to escape.
template <class Objects>
std::size_t EstimatedSize(const Objects& objects) {
    // "<cache>" ... "</cache>"; an object's element, its path attribute, and
    // its "properties" and "links" elements; a property's element with its two
    // flags; an array's "value" element; a link's element and its index.
    constexpr std::size_t kCache = 15, kObject = 50, kProperty = 32, kValue = 15, kLink = 25;
    std::size_t size = kCache;
    for (const auto& entry : objects) {
        const auto& object = *entry.second;
        size += kObject + 2 * object.ClassName().size() + object.Path().size();
        for (const auto& property : object.Properties()) {
            size += kProperty + 2 * property.second->Name().size();
            for (const std::u16string& value : property.second->Values()) size += kValue + value.size();
        }
        for (const auto& link : object.Links()) size += kLink + link->Path().size();
    }
    return size;
}

// The elements of AddProperty, AddLink and AddObject, written.
void WriteProperty(CTextWriter& out, const std::u16string& name, const std::list<std::u16string>& values, bool isArray,
                   bool isNull);
void WriteLink(CTextWriter& out, std::int32_t index, const std::u16string& path);
template <class Properties, class Links>
void WriteObject(CTextWriter& out, const std::u16string& className, const std::u16string& path,
                 const Properties& properties, const Links& links) {
    out.Open(std::u16string_view(className));
    out.Attribute("path", std::u16string_view(path));
    out.EndStart();
    out.Open("properties");
    if (properties.empty()) {
        out.EndEmpty();
    } else {
        out.EndStart();
        for (const auto& entry : properties) entry.second->Serialize(out);
        out.Close("properties");
    }
    out.Open("links");
    if (links.empty()) {
        out.EndEmpty();
    } else {
        out.EndStart();
        for (const auto& link : links) link->Serialize(out);
        out.Close("links");
    }
    out.Close(std::u16string_view(className));
}

// The text of a snapshot: the root "CHvWmiConfig" holding the "cache" element
// that the cache writes, on one line, as the document of these elements prints.
template <class Cache>
std::string Render(const Cache& cache) {
    CTextWriter out;
    out.Open("CHvWmiConfig");
    out.EndStart();
    cache.Serialize(out);
    out.Close("CHvWmiConfig");
    return out.Take();
}

// The cache element of Render with one element per object, as the cache's
// document holds it.
template <class Objects>
void WriteCache(CTextWriter& out, const Objects& objects) {
    out.Reserve(EstimatedSize(objects));
    out.Open("cache");
    if (objects.empty()) return out.EndEmpty();
    out.EndStart();
    for (const auto& entry : objects) entry.second->Serialize(out);
    out.Close("cache");
}

}  // namespace wmiproxy::config_xml
