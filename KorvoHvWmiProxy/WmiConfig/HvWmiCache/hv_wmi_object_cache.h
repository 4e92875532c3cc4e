#pragma once
// The proxy's cache of Hyper-V WMI objects: a graph of CHvWmiObject records
// keyed by their normalised relative path ("__RELPATH" without server and
// namespace, ASCII capitals lowered). A cache owns its objects; they refer
// back to it only weakly. Every operation holds the cache's recursive lock.
#include <map>
#include <mutex>
#include <set>
#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include "KorvoHvWmiProxy/WmiConfig/HvWmiCache/hv_wmi_object.h"

namespace wmiproxy {

class CHvWmiObjectCache : public boost::enable_shared_from_this<CHvWmiObjectCache> {
public:
    static boost::shared_ptr<CHvWmiObjectCache> Create();

    // Whether the lower-cased path (not normalised) is a key.
    bool IsObjectExists(const std::u16string& path);
    // The object under the normalised, lower-cased path; fails with
    // "CHvWmiObjectCache::GetObject(): Failed to get WmiConfig object '<path>'
    // from cache: Object not in the cache", the path normalised but in the
    // caller's case.
    boost::shared_ptr<CHvWmiObject> GetObject(const std::u16string& path);
    // Stores the object under its Path, replacing one of the same key, and
    // notes the key as known.
    void AddObject(const boost::shared_ptr<CHvWmiObject>& object);

private:
    CHvWmiObjectCache() = default;

    std::map<std::u16string, boost::shared_ptr<CHvWmiObject>> objects_;
    // Keys of every object that is cached or whose collection has begun.
    std::set<std::u16string> preCache_;
    std::recursive_mutex lock_;
};

}  // namespace wmiproxy
