#pragma once
// The records of the proxy's object cache: one cached WMI object with its
// class, path (its key in the cache), properties by name and numbered links
// to other cached objects. The cache owns its objects; objects and links
// refer to their cache, and a link to its target, only weakly, so the graph
// holds no cycle of ownership and a link never keeps its target alive.
// Properties never change and are shared by an object and its clones; links
// are never shared. Names and paths are kept lower-cased (ASCII capitals
// only), values as WMI gave them.
//
// The records have no lock: properties, names and paths are read freely,
// links only while the owning cache's lock is held. Every failure is a
// tarn::exception with the operation's place.
#include <cstdint>
#include <list>
#include <string>

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "KorvoHvWmiProxy/WmiConfig/config_records.h"

namespace wmiproxy {

class CHvWmiObject;
class CHvWmiObjectCache;

class CHvWmiObjectProperty : public CGraphProperty {
public:
    // Refuses an empty name; the name is lowered, the values kept as given.
    static boost::shared_ptr<CHvWmiObjectProperty> Create(const std::u16string& name, std::list<std::u16string> values,
                                                          bool isArray, bool isNull);

    // The first value of a scalar; CheckScalarAccess first.
    std::u16string GetWString() const;
    // Fails for an array and for a property without values.
    void CheckScalarAccess() const;

private:
    CHvWmiObjectProperty(const std::u16string& name, std::list<std::u16string> values, bool isArray, bool isNull)
        : CGraphProperty("CHvWmiObjectProperty", name, std::move(values), isArray, isNull) {}
};

class CHvWmiObjectLink : public TGraphLink<CHvWmiObjectCache> {
public:
    // Checks, in this order, that the cache is given, the index is not
    // negative and the path is not empty; the path is lowered. Not resolved.
    static boost::shared_ptr<CHvWmiObjectLink> Create(boost::shared_ptr<CHvWmiObjectCache> cache, std::int32_t index,
                                                      const std::u16string& path);

    // The target: looked up in the cache at the first call that finds it (a
    // failed look-up is tried again next time), then held weakly and never
    // looked up again, so a target destroyed since gives null. Fails when the
    // target is not in the cache, and when the cache is gone.
    boost::shared_ptr<CHvWmiObject> Object();

    void SetIndex(std::int32_t index) { index_ = index; }

private:
    CHvWmiObjectLink(const boost::shared_ptr<CHvWmiObjectCache>& cache, std::int32_t index, const std::u16string& path)
        : TGraphLink("CHvWmiObjectLink", cache, index, path) {}

    bool resolved_ = false;
    boost::weak_ptr<CHvWmiObject> target_;
};

class CHvWmiObject : public TGraphObject<CHvWmiObjectCache, CHvWmiObjectLink, CHvWmiObjectProperty> {
public:
    // Checks, in this order, that the cache is given and the class name and
    // path are not empty; lowers both and keeps copies of the properties (the
    // same property records) and of the links, sorted by index.
    static boost::shared_ptr<CHvWmiObject> Create(boost::shared_ptr<CHvWmiObjectCache> cache,
                                                  const std::u16string& className, const std::u16string& path,
                                                  const properties_t& properties, const links_t& links);

    // The object in another cache: new, unresolved links with the same
    // indexes and paths, the same property records.
    boost::shared_ptr<CHvWmiObject> Clone(boost::shared_ptr<CHvWmiObjectCache> cache) const;

    // Look-ups of the name in any ASCII case. GetProperty fails for a name the
    // object lacks, quoting the name as given.
    bool IsPropertyExists(const std::u16string& name) const;
    property_ptr GetProperty(const std::u16string& name) const;

    // The links' targets in link order (CHvWmiObjectLink::Object of each).
    std::list<boost::shared_ptr<CHvWmiObject>> GetRelated();
    // Drops every link to exactly this path (callers pass cache keys), then
    // numbers the remaining links from 0 in their order.
    void RemoveLink(const std::u16string& path);

private:
    CHvWmiObject(const boost::shared_ptr<CHvWmiObjectCache>& cache, const std::u16string& className,
                 const std::u16string& path, const properties_t& properties, const links_t& links)
        : TGraphObject("CHvWmiObject", cache, className, path, properties, links) {}
};

}  // namespace wmiproxy
