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
// children prints as "<x />". Texts that are no UTF-16 fail the writing.
#include <cstdint>
#include <list>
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
    void Attribute(std::string_view name, std::string_view value);
    void EndStart() { text_ += '>'; }
    void EndEmpty() { text_ += " />"; }
    void Close(std::string_view name);
    // A text's content, converted to UTF-8 (a text that is no UTF-16 fails).
    void Text(const std::u16string& text);

    std::string Take() { return std::move(text_); }

private:
    std::string text_;
    std::string converted_;
};

// The elements of AddProperty, AddLink and AddObject, written.
void WriteProperty(CTextWriter& out, const std::u16string& name, const std::list<std::u16string>& values, bool isArray,
                   bool isNull);
void WriteLink(CTextWriter& out, std::int32_t index, const std::u16string& path);
template <class Properties, class Links>
void WriteObject(CTextWriter& out, const std::u16string& className, const std::u16string& path,
                 const Properties& properties, const Links& links) {
    const std::string element = util::WideToUtf8(className);
    out.Open(element);
    out.Attribute("path", util::WideToUtf8(path));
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
    out.Close(element);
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
    out.Open("cache");
    if (objects.empty()) return out.EndEmpty();
    out.EndStart();
    for (const auto& entry : objects) entry.second->Serialize(out);
    out.Close("cache");
}

}  // namespace wmiproxy::config_xml
