#include "KorvoHvWmiProxy/WmiConfig/HvWmiCache/hv_wmi_object_cache.h"

#include "Basekit/runtime/unicode.h"
#include "KorvoHvWmiProxy/WmiConfig/config_helper.h"
#include "KorvoHvWmiProxy/tarn/tarn_exception.h"

namespace wmiproxy {

boost::shared_ptr<CHvWmiObjectCache> CHvWmiObjectCache::Create() {
    try {
        return boost::shared_ptr<CHvWmiObjectCache>(new CHvWmiObjectCache());
    } catch (...) {
        TARN_RETHROW();
    }
}

bool CHvWmiObjectCache::IsObjectExists(const std::u16string& path) {
    try {
        const std::u16string key = SHvWmiConfigHelper::ToLowerInvariant(path);
        std::lock_guard<std::recursive_mutex> guard(lock_);
        return objects_.count(key) != 0;
    } catch (...) {
        TARN_RETHROW();
    }
}

boost::shared_ptr<CHvWmiObject> CHvWmiObjectCache::GetObject(const std::u16string& path) {
    try {
        const std::u16string normalized = SHvWmiConfigHelper::NormalizeObjectPath(path);
        std::lock_guard<std::recursive_mutex> guard(lock_);
        const auto found = objects_.find(SHvWmiConfigHelper::ToLowerInvariant(normalized));
        if (found == objects_.end())
            TARN_THROW("CHvWmiObjectCache::GetObject(): Failed to get WmiConfig object '" +
                       util::WideToUtf8(normalized) + "' from cache: Object not in the cache");
        return found->second;
    } catch (...) {
        TARN_RETHROW();
    }
}

void CHvWmiObjectCache::AddObject(const boost::shared_ptr<CHvWmiObject>& object) {
    try {
        if (!object) TARN_THROW("CHvWmiObjectCache::AddObject(): Incorrect parameter <object: {null}>");
        const std::u16string key = object->Path();
        std::lock_guard<std::recursive_mutex> guard(lock_);
        objects_[key] = object;
        preCache_.insert(key);
    } catch (...) {
        TARN_RETHROW();
    }
}

}  // namespace wmiproxy
