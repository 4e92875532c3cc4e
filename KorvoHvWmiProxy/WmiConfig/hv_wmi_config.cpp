#include "KorvoHvWmiProxy/WmiConfig/hv_wmi_config.h"

#include "KorvoHvWmiProxy/WmiConfig/config_xml.h"
#include "KorvoHvWmiProxy/tarn/tarn_exception.h"

namespace wmiproxy {

boost::shared_ptr<CHvWmiConfig> CHvWmiConfig::Create(const boost::shared_ptr<CHvWmiConfigObjectCache>& cache) {
    try {
        if (!cache) TARN_THROW("Incorrect parameter <cache: {null}>");
        return boost::shared_ptr<CHvWmiConfig>(new CHvWmiConfig(cache));
    } catch (...) {
        TARN_RETHROW();
    }
}

std::string CHvWmiConfig::Serialize() const {
    try {
        return config_xml::Render(*cache_);
    } catch (...) {
        TARN_RETHROW();
    }
}

}  // namespace wmiproxy
