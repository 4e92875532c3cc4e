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

// The text of a snapshot: a new document whose root "CHvWmiConfig" holds the
// "cache" element that the cache writes, printed on one line.
template <class Cache>
std::string Render(const Cache& cache) {
    const xml::document_ptr document = boost::make_shared<TiXmlDocument>();
    xml::xml_holder_t root = xml::AddRootElement(document, "CHvWmiConfig");
    cache.Serialize(root);
    return xml::PrintDocument(document.get());
}

}  // namespace wmiproxy::config_xml
