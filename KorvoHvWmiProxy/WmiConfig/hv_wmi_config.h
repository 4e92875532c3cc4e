#pragma once
// The configuration snapshot of a virtual machine built live from WMI, and
// its XML text: the root "CHvWmiConfig" holding the snapshot cache's "cache"
// element, printed on one line without a declaration.
#include <string>

#include <boost/shared_ptr.hpp>

#include "KorvoHvWmiProxy/WmiConfig/hv_wmi_config_object.h"

namespace wmiproxy {

class CHvWmiConfig {
public:
    // Refuses a null cache with "Incorrect parameter <cache: {null}>".
    static boost::shared_ptr<CHvWmiConfig> Create(const boost::shared_ptr<CHvWmiConfigObjectCache>& cache);

    // The whole text in UTF-8; a text of the snapshot that is no valid UTF-16
    // fails the whole rendering.
    std::string Serialize() const;

private:
    explicit CHvWmiConfig(boost::shared_ptr<CHvWmiConfigObjectCache> cache) : cache_(std::move(cache)) {}

    boost::shared_ptr<CHvWmiConfigObjectCache> cache_;
};

}  // namespace wmiproxy
