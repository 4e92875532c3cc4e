#pragma once
// The configuration snapshot of a virtual machine built live from WMI, and
// its XML text: the root "CHvWmiConfig" holding the snapshot cache's "cache"
// element, printed on one line without a declaration.
#include <boost/shared_ptr.hpp>

#include "KorvoHvWmiProxy/WmiConfig/config_records.h"
#include "KorvoHvWmiProxy/WmiConfig/hv_wmi_config_object.h"

namespace wmiproxy {

class CHvWmiConfig : public TGraphConfig<CHvWmiConfig, CHvWmiConfigObjectCache> {
private:
    friend class TGraphConfig<CHvWmiConfig, CHvWmiConfigObjectCache>;
    explicit CHvWmiConfig(boost::shared_ptr<CHvWmiConfigObjectCache> cache) : TGraphConfig(std::move(cache)) {}
};

}  // namespace wmiproxy
