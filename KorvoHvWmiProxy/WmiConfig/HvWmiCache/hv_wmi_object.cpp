#include "KorvoHvWmiProxy/WmiConfig/HvWmiCache/hv_wmi_object.h"

#include "Basekit/runtime/unicode.h"
#include "KorvoHvWmiProxy/WmiConfig/HvWmiCache/hv_wmi_object_cache.h"
#include "KorvoHvWmiProxy/WmiConfig/config_helper.h"
#include "KorvoHvWmiProxy/tarn/tarn_exception.h"

namespace wmiproxy {

boost::shared_ptr<CHvWmiObjectProperty> CHvWmiObjectProperty::Create(const std::u16string& name,
                                                                     std::list<std::u16string> values, bool isArray,
                                                                     bool isNull) {
    try {
        return boost::shared_ptr<CHvWmiObjectProperty>(
            new CHvWmiObjectProperty(name, std::move(values), isArray, isNull));
    } catch (...) {
        TARN_RETHROW();
    }
}

std::u16string CHvWmiObjectProperty::GetWString() const {
    try {
        CheckScalarAccess();
        return Values().front();
    } catch (...) {
        TARN_RETHROW();
    }
}

void CHvWmiObjectProperty::CheckScalarAccess() const {
    try {
        if (IsArray())
            TARN_THROW("CHvWmiObjectProperty::CheckScalarAccess(): Failed to access scalar property '" +
                       util::WideToUtf8(Name()) + "' with array getter");
        if (Values().empty())
            TARN_THROW("CHvWmiObjectProperty::CheckScalarAccess(): Failed to access null scalar property '" +
                       util::WideToUtf8(Name()) + "'");
    } catch (...) {
        TARN_RETHROW();
    }
}

boost::shared_ptr<CHvWmiObjectLink> CHvWmiObjectLink::Create(boost::shared_ptr<CHvWmiObjectCache> cache,
                                                             std::int32_t index, const std::u16string& path) {
    try {
        return boost::shared_ptr<CHvWmiObjectLink>(new CHvWmiObjectLink(cache, index, path));
    } catch (...) {
        TARN_RETHROW();
    }
}

boost::shared_ptr<CHvWmiObject> CHvWmiObjectLink::Object() {
    try {
        if (!resolved_) {
            const boost::shared_ptr<CHvWmiObjectCache> cache = cache_.lock();
            if (!cache)
                TARN_THROW("CHvWmiObjectLink::Object(): The cache of the link to '" + util::WideToUtf8(path_) +
                           "' no longer exists");
            target_ = cache->GetObject(path_);
            resolved_ = true;
        }
        return target_.lock();
    } catch (...) {
        TARN_RETHROW();
    }
}

boost::shared_ptr<CHvWmiObject> CHvWmiObject::Create(boost::shared_ptr<CHvWmiObjectCache> cache,
                                                     const std::u16string& className, const std::u16string& path,
                                                     const properties_t& properties, const links_t& links) {
    try {
        return boost::shared_ptr<CHvWmiObject>(new CHvWmiObject(cache, className, path, properties, links));
    } catch (...) {
        TARN_RETHROW();
    }
}

boost::shared_ptr<CHvWmiObject> CHvWmiObject::Clone(boost::shared_ptr<CHvWmiObjectCache> cache) const {
    try {
        links_t links;
        for (const link_ptr& link : links_)
            links.push_back(CHvWmiObjectLink::Create(cache, link->Index(), link->Path()));
        return Create(cache, className_, path_, properties_, links);
    } catch (...) {
        TARN_RETHROW();
    }
}

bool CHvWmiObject::IsPropertyExists(const std::u16string& name) const {
    try {
        return properties_.count(SHvWmiConfigHelper::ToLowerInvariant(name)) != 0;
    } catch (...) {
        TARN_RETHROW();
    }
}

CHvWmiObject::property_ptr CHvWmiObject::GetProperty(const std::u16string& name) const {
    try {
        const auto found = properties_.find(SHvWmiConfigHelper::ToLowerInvariant(name));
        if (found == properties_.end())
            TARN_THROW("CHvWmiObject::GetProperty(): Property '" + util::WideToUtf8(name) + "' not exists");
        return found->second;
    } catch (...) {
        TARN_RETHROW();
    }
}

std::list<boost::shared_ptr<CHvWmiObject>> CHvWmiObject::GetRelated() {
    try {
        std::list<boost::shared_ptr<CHvWmiObject>> related;
        for (const link_ptr& link : links_) related.push_back(link->Object());
        return related;
    } catch (...) {
        TARN_RETHROW();
    }
}

void CHvWmiObject::RemoveLink(const std::u16string& path) {
    try {
        links_.remove_if([&](const link_ptr& link) { return link->Path() == path; });
        std::int32_t index = 0;
        for (const link_ptr& link : links_) link->SetIndex(index++);
    } catch (...) {
        TARN_RETHROW();
    }
}

}  // namespace wmiproxy
