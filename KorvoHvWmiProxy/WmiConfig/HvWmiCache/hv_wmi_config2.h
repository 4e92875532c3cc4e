#pragma once
// The configuration snapshot of a virtual machine taken from the object
// cache: the machine's sub-cache written as a live snapshot is, the root
// "CHvWmiConfig" holding the cache's "cache" element (written under the
// cache's lock), on one line.
#include <boost/shared_ptr.hpp>

#include "KorvoHvWmiProxy/WmiConfig/HvWmiCache/hv_wmi_object_cache.h"
#include "KorvoHvWmiProxy/WmiConfig/config_records.h"

namespace wmiproxy {

class CHvWmiConfig2 : public TGraphConfig<CHvWmiConfig2, CHvWmiObjectCache> {
private:
    friend class TGraphConfig<CHvWmiConfig2, CHvWmiObjectCache>;
    explicit CHvWmiConfig2(boost::shared_ptr<CHvWmiObjectCache> cache) : TGraphConfig(std::move(cache)) {}
};

}  // namespace wmiproxy
