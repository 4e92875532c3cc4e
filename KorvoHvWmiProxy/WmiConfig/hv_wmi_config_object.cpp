#include "KorvoHvWmiProxy/WmiConfig/hv_wmi_config_object.h"

#include "KorvoHvWmiProxy/tarn/tarn_exception.h"

namespace wmiproxy {

boost::shared_ptr<CHvWmiConfigObjectProperty> CHvWmiConfigObjectProperty::Create(const std::u16string& name,
                                                                                 std::list<std::u16string> values,
                                                                                 bool isArray, bool isNull) {
    try {
        return boost::shared_ptr<CHvWmiConfigObjectProperty>(
            new CHvWmiConfigObjectProperty(name, std::move(values), isArray, isNull));
    } catch (...) {
        TARN_RETHROW();
    }
}

boost::shared_ptr<CHvWmiConfigObjectLink> CHvWmiConfigObjectLink::Create(
    const boost::shared_ptr<CHvWmiConfigObjectCache>& cache, std::int32_t index, const std::u16string& path) {
    try {
        return boost::shared_ptr<CHvWmiConfigObjectLink>(new CHvWmiConfigObjectLink(cache, index, path));
    } catch (...) {
        TARN_RETHROW();
    }
}

boost::shared_ptr<CHvWmiConfigObject> CHvWmiConfigObject::Create(
    const boost::shared_ptr<CHvWmiConfigObjectCache>& cache, const std::u16string& className,
    const std::u16string& path, const properties_t& properties, const links_t& links) {
    try {
        return boost::shared_ptr<CHvWmiConfigObject>(new CHvWmiConfigObject(cache, className, path, properties, links));
    } catch (...) {
        TARN_RETHROW();
    }
}

boost::shared_ptr<CHvWmiConfigObjectCache> CHvWmiConfigObjectCache::Create() {
    try {
        return boost::shared_ptr<CHvWmiConfigObjectCache>(new CHvWmiConfigObjectCache());
    } catch (...) {
        TARN_RETHROW();
    }
}

void CHvWmiConfigObjectCache::AddObject(const boost::shared_ptr<CHvWmiConfigObject>& object) {
    try {
        if (!object) TARN_THROW("CHvWmiConfigObjectCache::AddObject(): Incorrect parameter <object: {null}>");
        objects_[object->Path()] = object;
    } catch (...) {
        TARN_RETHROW();
    }
}

void CHvWmiConfigObjectCache::Serialize(xml::xml_holder_t& parent) const {
    try {
        xml::xml_holder_t cache = xml::AddChildElement(parent, "cache");
        for (const auto& [path, object] : objects_) object->Serialize(cache);
    } catch (...) {
        TARN_RETHROW();
    }
}

void CHvWmiConfigObjectCache::Serialize(config_xml::CTextWriter& out) const {
    try {
        config_xml::WriteCache(out, objects_);
    } catch (...) {
        TARN_RETHROW();
    }
}

}  // namespace wmiproxy
