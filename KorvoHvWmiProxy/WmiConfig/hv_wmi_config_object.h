#pragma once
// The objects of a configuration snapshot built live from WMI for one
// request: each object with its class, path, properties and the links to the
// related objects that passed the builder's filters. Nothing changes after
// creation, nothing locks, and a link is never resolved: it names its target
// by the path under which the target stands in the same snapshot cache.
// Class names, paths and property names are kept lower-cased; values as WMI
// gave them.
//
//   auto cache = CHvWmiConfigObjectCache::Create();
//   auto vm = CHvWmiConfigObject::Create(cache, u"Msvm_ComputerSystem", path, properties,
//                                        {CHvWmiConfigObjectLink::Create(cache, 0, settingsPath)});
//   cache->AddObject(vm);
//
// Every failure is a tarn::exception with the operation's place.
#include <cstdint>
#include <list>
#include <map>
#include <string>

#include <boost/shared_ptr.hpp>

#include "Basekit/xml/xml_holder.h"
#include "KorvoHvWmiProxy/WmiConfig/config_records.h"

namespace wmiproxy {

class CHvWmiConfigObjectCache;

class CHvWmiConfigObjectProperty : public CGraphProperty {
public:
    // Refuses an empty name; the name is lowered, the values kept as given.
    static boost::shared_ptr<CHvWmiConfigObjectProperty> Create(const std::u16string& name,
                                                                std::list<std::u16string> values, bool isArray,
                                                                bool isNull);

private:
    CHvWmiConfigObjectProperty(const std::u16string& name, std::list<std::u16string> values, bool isArray, bool isNull)
        : CGraphProperty("CHvWmiConfigObjectProperty", name, std::move(values), isArray, isNull) {}
};

class CHvWmiConfigObjectLink : public TGraphLink<CHvWmiConfigObjectCache> {
public:
    // Checks, in this order, that the cache is given, the index is not
    // negative and the path is not empty; the path is lowered.
    static boost::shared_ptr<CHvWmiConfigObjectLink> Create(const boost::shared_ptr<CHvWmiConfigObjectCache>& cache,
                                                            std::int32_t index, const std::u16string& path);

private:
    CHvWmiConfigObjectLink(const boost::shared_ptr<CHvWmiConfigObjectCache>& cache, std::int32_t index,
                           const std::u16string& path)
        : TGraphLink("CHvWmiConfigObjectLink", cache, index, path) {}
};

class CHvWmiConfigObject
    : public TGraphObject<CHvWmiConfigObjectCache, CHvWmiConfigObjectLink, CHvWmiConfigObjectProperty> {
public:
    // Checks, in this order, that the cache is given and the class name and
    // path are not empty; lowers both and keeps copies of the properties and
    // of the links, sorted by index.
    static boost::shared_ptr<CHvWmiConfigObject> Create(const boost::shared_ptr<CHvWmiConfigObjectCache>& cache,
                                                        const std::u16string& className, const std::u16string& path,
                                                        const properties_t& properties, const links_t& links);

private:
    CHvWmiConfigObject(const boost::shared_ptr<CHvWmiConfigObjectCache>& cache, const std::u16string& className,
                       const std::u16string& path, const properties_t& properties, const links_t& links)
        : TGraphObject("CHvWmiConfigObject", cache, className, path, properties, links) {}
};

// The objects of one snapshot by path, in plain code-unit order of the paths.
class CHvWmiConfigObjectCache {
public:
    static boost::shared_ptr<CHvWmiConfigObjectCache> Create();

    // Stores the object under its path; one stored under the same path goes.
    void AddObject(const boost::shared_ptr<CHvWmiConfigObject>& object);
    const std::map<std::u16string, boost::shared_ptr<CHvWmiConfigObject>>& Objects() const { return objects_; }

    // Appends the "cache" element with one element per object.
    void Serialize(xml::xml_holder_t& parent) const;
    void Serialize(config_xml::CTextWriter& out) const;

private:
    CHvWmiConfigObjectCache() = default;

    std::map<std::u16string, boost::shared_ptr<CHvWmiConfigObject>> objects_;
};

}  // namespace wmiproxy
