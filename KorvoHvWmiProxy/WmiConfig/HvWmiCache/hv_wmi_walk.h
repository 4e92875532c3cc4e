#pragma once
// The walk through WMI that fills both graphs of a machine's objects, the
// object cache and a configuration snapshot built live: from an object
// through its associators, depth first, to every related object that is no
// checkpoint's settings, whose class is included and not excluded. Each such
// associator gets a link, numbered 0, 1, ... in the order WMI gives them; one
// not known to the graph yet is collected first (its properties and, walking
// on, its own links) and stored after everything reached through it. So an
// object reached again, or on a cycle, costs one more link and no query.
//
// The graph says what is known and stores what is found:
//
//   struct Graph {
//       using links_t = ...;                               // the links of one object
//       using property_t = ...;                            // its property record
//       void Mark(const std::u16string& key);             // the walk of the key has begun
//       bool Known(const std::u16string& key);
//       links_t::value_type Link(std::int32_t index, const std::u16string& path);
//       void Add(const std::u16string& className, const std::u16string& path,
//                const std::map<std::u16string, boost::shared_ptr<property_t>>& properties, const links_t& links);
//       void Done(const SWalkCounts& counts);              // an object's associators are through
//   };
//
// Keys are paths without server and namespace, lowered; the paths given to
// Link and Add are not lowered.
#include <cstdint>
#include <list>
#include <map>
#include <string>

#include <boost/shared_ptr.hpp>

#include "Basekit/win/wmi/wmi_client.h"
#include "KorvoHvWmiProxy/WmiConfig/HvWmiCache/hv_wmi_cache_helper.h"
#include "KorvoHvWmiProxy/WmiConfig/config_helper.h"

namespace wmiproxy::walk {

// What one object's associators came to: all of them, those already known,
// those the filters left out.
struct SWalkCounts {
    std::uint32_t processed = 0;
    std::uint32_t cached = 0;
    std::uint32_t filtered = 0;
};

// The classes a walk follows and those it leaves out (both lower case).
struct SWalkFilter {
    const class_set_t& included;
    const class_set_t& excluded;
};

// Every property of the object but the system ones, by lower-case name, as
// records of the graph: the kind (the first text of each) tells an array and
// a null one, in any case; the values follow, each with a reference into the
// virtualization namespace made relative.
template <class Property>
std::map<std::u16string, boost::shared_ptr<Property>> CollectProperties(const impl::wmi::managment_object_ptr& object) {
    std::map<std::u16string, boost::shared_ptr<Property>> properties;
    for (const auto& [name, texts] : object->GetAllProperties(false)) {
        const std::u16string kind = texts.empty() ? std::u16string() : SHvWmiConfigHelper::ToLowerInvariant(texts[0]);
        std::list<std::u16string> values;
        for (std::size_t i = 1; i < texts.size(); ++i)
            values.push_back(SHvWmiConfigHelper::RemoveFullObjectPath(texts[i]));
        const std::u16string key = SHvWmiConfigHelper::ToLowerInvariant(name);
        properties[key] = Property::Create(key, std::move(values), kind.starts_with(u"array"), kind.ends_with(u"null"));
    }
    return properties;
}

// The links of the object to its related objects, collecting into the graph
// every one that it does not know yet.
template <class Graph>
typename Graph::links_t CollectRelated(const impl::wmi::wmi_invoker_ptr& wmi,
                                       const impl::wmi::managment_object_ptr& object, const SWalkFilter& filter,
                                       Graph& graph) {
    graph.Mark(SHvWmiCacheHelper::NormalizeObjectPathLower(object->GetString(u"__RELPATH")));
    typename Graph::links_t links;
    SWalkCounts counts;
    const impl::wmi::enumerator_object_ptr associators = wmi->GetAssociators(object);
    if (!associators) return links;
    std::int32_t index = 0;
    while (const impl::wmi::managment_object_ptr related = associators->Next()) {
        ++counts.processed;
        const std::u16string className = related->GetString(u"__CLASS");
        if (SHvWmiCacheHelper::IsSnapshotSettingData(related) ||
            !SHvWmiCacheHelper::IsIncludedClass(className, filter.included) ||
            SHvWmiCacheHelper::IsExcludedClass(className, filter.excluded)) {
            ++counts.filtered;
            continue;
        }
        const std::u16string path = SHvWmiConfigHelper::NormalizeObjectPath(related->GetString(u"__RELPATH"));
        links.push_back(graph.Link(index++, path));
        if (graph.Known(SHvWmiConfigHelper::ToLowerInvariant(path))) {
            ++counts.cached;
            continue;
        }
        const auto properties = CollectProperties<typename Graph::property_t>(related);
        const typename Graph::links_t relatedLinks = CollectRelated(wmi, related, filter, graph);
        graph.Add(className, path, properties, relatedLinks);
    }
    graph.Done(counts);
    return links;
}

// The machine itself and everything related, the machine's own record last.
// The machine's class is not tested.
template <class Graph>
void CollectMachine(const impl::wmi::wmi_invoker_ptr& wmi, const impl::wmi::managment_object_ptr& vm,
                    const SWalkFilter& filter, Graph& graph) {
    const std::u16string className = vm->GetString(u"__CLASS");
    const std::u16string path = SHvWmiConfigHelper::NormalizeObjectPath(vm->GetString(u"__RELPATH"));
    const auto properties = CollectProperties<typename Graph::property_t>(vm);
    const typename Graph::links_t links = CollectRelated(wmi, vm, filter, graph);
    graph.Add(className, path, properties, links);
}

}  // namespace wmiproxy::walk
