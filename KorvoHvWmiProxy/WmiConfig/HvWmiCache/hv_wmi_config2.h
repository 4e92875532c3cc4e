#pragma once
// The configuration snapshot of a virtual machine taken from the object
// cache: the machine's sub-cache written as a live snapshot is, the root
// "CHvWmiConfig" holding the cache's "cache" element, on one line.
#include <string>

#include <boost/shared_ptr.hpp>

#include "KorvoHvWmiProxy/WmiConfig/HvWmiCache/hv_wmi_object_cache.h"

namespace wmiproxy {

class CHvWmiConfig2 {
public:
    // Refuses a null cache with "Incorrect parameter <cache: {null}>".
    static boost::shared_ptr<CHvWmiConfig2> Create(const boost::shared_ptr<CHvWmiObjectCache>& cache);

    // The whole text in UTF-8, written under the cache's lock; a text that is
    // no valid UTF-16 fails the whole rendering.
    std::string Serialize() const;

private:
    explicit CHvWmiConfig2(boost::shared_ptr<CHvWmiObjectCache> cache) : cache_(std::move(cache)) {}

    boost::shared_ptr<CHvWmiObjectCache> cache_;
};

}  // namespace wmiproxy
