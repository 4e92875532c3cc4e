#include "KorvoHvWmiProxy/WmiConfig/HvWmiCache/hv_wmi_config2.h"

#include "KorvoHvWmiProxy/WmiConfig/config_xml.h"
#include "KorvoHvWmiProxy/tarn/tarn_exception.h"

namespace wmiproxy {

boost::shared_ptr<CHvWmiConfig2> CHvWmiConfig2::Create(const boost::shared_ptr<CHvWmiObjectCache>& cache) {
    try {
        if (!cache) TARN_THROW("Incorrect parameter <cache: {null}>");
        return boost::shared_ptr<CHvWmiConfig2>(new CHvWmiConfig2(cache));
    } catch (...) {
        TARN_RETHROW();
    }
}

std::string CHvWmiConfig2::Serialize() const {
    try {
        return config_xml::Render(*cache_);
    } catch (...) {
        TARN_RETHROW();
    }
}

}  // namespace wmiproxy
