#include "KorvoHvWmiProxy/WmiConfig/HvWmiCache/hv_wmi_object_cache.h"

#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/unicode.h"
#include "KorvoHvWmiProxy/WmiConfig/HvWmiCache/hv_wmi_walk.h"
#include "KorvoHvWmiProxy/WmiConfig/config_helper.h"
#include "KorvoHvWmiProxy/tarn/tarn_exception.h"

namespace wmiproxy {
namespace {

using guard_t = std::lock_guard<std::recursive_mutex>;

// The cache as the walk fills it: the pre-cache says what is known.
struct SCacheGraph {
    using links_t = std::list<boost::shared_ptr<CHvWmiObjectLink>>;
    using property_t = CHvWmiObjectProperty;

    boost::shared_ptr<CHvWmiObjectCache> cache;
    std::set<std::u16string>& known;

    void Mark(const std::u16string& key) { known.insert(key); }
    bool Known(const std::u16string& key) const { return known.count(key) != 0; }
    links_t::value_type Link(std::int32_t index, const std::u16string& path) const {
        return CHvWmiObjectLink::Create(cache, index, path);
    }
    void Add(const std::u16string& className, const std::u16string& path, const CHvWmiObject::properties_t& properties,
             const links_t& links) const {
        cache->AddObject(CHvWmiObject::Create(cache, className, path, properties, links));
    }
    void Done(const walk::SWalkCounts&) const {}
};

}  // namespace

boost::shared_ptr<CHvWmiObjectCache> CHvWmiObjectCache::Create(class_set_t included) {
    try {
        return boost::shared_ptr<CHvWmiObjectCache>(new CHvWmiObjectCache(std::move(included)));
    } catch (...) {
        TARN_RETHROW();
    }
}

bool CHvWmiObjectCache::IsObjectExists(const std::u16string& path) {
    try {
        const std::u16string key = SHvWmiConfigHelper::ToLowerInvariant(path);
        guard_t guard(lock_);
        return objects_.count(key) != 0;
    } catch (...) {
        TARN_RETHROW();
    }
}

bool CHvWmiObjectCache::IsObjectExists(const impl::wmi::managment_object_ptr& object) {
    try {
        return IsObjectExists(SHvWmiConfigHelper::NormalizeObjectPath(object->GetString(u"__RELPATH")));
    } catch (...) {
        TARN_RETHROW();
    }
}

CHvWmiObjectCache::object_ptr CHvWmiObjectCache::GetObject(const std::u16string& path) {
    try {
        const std::u16string normalized = SHvWmiConfigHelper::NormalizeObjectPath(path);
        guard_t guard(lock_);
        const auto found = objects_.find(SHvWmiConfigHelper::ToLowerInvariant(normalized));
        if (found == objects_.end())
            TARN_THROW("CHvWmiObjectCache::GetObject(): Failed to get WmiConfig object '" +
                       util::WideToUtf8(normalized) + "' from cache: Object not in the cache");
        return found->second;
    } catch (...) {
        TARN_RETHROW();
    }
}

CHvWmiObjectCache::object_ptr CHvWmiObjectCache::GetObject(const impl::wmi::managment_object_ptr& object) {
    try {
        return GetObject(object->GetString(u"__RELPATH"));
    } catch (...) {
        TARN_RETHROW();
    }
}

CHvWmiObjectCache::objects_t CHvWmiObjectCache::GetCacheMap() {
    try {
        guard_t guard(lock_);
        return objects_;
    } catch (...) {
        TARN_RETHROW();
    }
}

std::list<CHvWmiObjectCache::object_ptr> CHvWmiObjectCache::SelectObjectByClass(const std::u16string& className) {
    try {
        const std::u16string lower = SHvWmiConfigHelper::ToLowerInvariant(className);
        std::list<object_ptr> selected;
        guard_t guard(lock_);
        for (const auto& [key, object] : objects_)
            if (object->ClassName() == lower) selected.push_back(object);
        return selected;
    } catch (...) {
        TARN_RETHROW();
    }
}

void CHvWmiObjectCache::AddObject(const object_ptr& object) {
    try {
        if (!object) TARN_THROW("CHvWmiObjectCache::AddObject(): Incorrect parameter <object: {null}>");
        const std::u16string key = object->Path();
        guard_t guard(lock_);
        objects_[key] = object;
        preCache_.insert(key);
    } catch (...) {
        TARN_RETHROW();
    }
}

void CHvWmiObjectCache::RemoveObject(const std::u16string& path) {
    try {
        const std::u16string key = SHvWmiCacheHelper::NormalizeObjectPathLower(path);
        guard_t guard(lock_);
        objects_.erase(key);
        preCache_.erase(key);
        for (const auto& [other, object] : objects_) object->RemoveLink(key);
    } catch (...) {
        TARN_RETHROW();
    }
}

void CHvWmiObjectCache::AddToPreCache(const impl::wmi::managment_object_ptr& object) {
    try {
        const std::u16string key = SHvWmiCacheHelper::NormalizeObjectPathLower(object->GetString(u"__RELPATH"));
        guard_t guard(lock_);
        preCache_.insert(key);
    } catch (...) {
        TARN_RETHROW();
    }
}

std::list<boost::shared_ptr<CHvWmiObjectLink>> CHvWmiObjectCache::CollectRelated(
    const impl::wmi::wmi_invoker_ptr& wmi, const impl::wmi::managment_object_ptr& object, const class_set_t& included,
    const class_set_t& excluded) {
    try {
        guard_t guard(lock_);
        SCacheGraph graph{shared_from_this(), preCache_};
        return walk::CollectRelated(wmi, object, {included, excluded}, graph);
    } catch (...) {
        TARN_RETHROW();
    }
}

void CHvWmiObjectCache::AddVM(const impl::wmi::managment_object_ptr& vm, const impl::wmi::wmi_invoker_ptr& wmi,
                              const class_set_t& excluded) {
    try {
        guard_t guard(lock_);
        SCacheGraph graph{shared_from_this(), preCache_};
        walk::CollectMachine(wmi, vm, {included_, excluded}, graph);
    } catch (...) {
        TARN_RETHROW();
    }
}

void CHvWmiObjectCache::ReplaceVM(const impl::wmi::managment_object_ptr& vm, const impl::wmi::wmi_invoker_ptr& wmi,
                                  const class_set_t& excluded) {
    try {
        const std::u16string path = SHvWmiConfigHelper::NormalizeObjectPath(vm->GetString(u"__RELPATH"));
        const std::u16string key = SHvWmiConfigHelper::ToLowerInvariant(path);
        std::uint64_t place = 0;
        {
            guard_t guard(lock_);
            place = ++collections_;
        }
        // All WMI work happens here, under the temporary cache's lock only. The machine itself is
        // read again now that the place is taken, as everything related to it is: the object given
        // (an event's, say) may be older than the place, and the order of landing counts on none being.
        const boost::shared_ptr<CHvWmiObjectCache> collected = Create(included_);
        collected->AddVM(wmi->GetObject(path), wmi, excluded);
        // The old objects go and the new ones come in one hold of the lock, so
        // no other user sees the machine without its objects.
        guard_t guard(lock_);
        std::uint64_t& landed = landed_[key];
        if (landed > place || place <= cleared_) {
            logging::cli_section().info("A newer collection of " + util::WideToUtf8(path) + " is in place already");
            return;
        }
        landed = place;
        if (IsObjectExists(path)) RemoveAllRelated(GetObject(path));
        logging::cli_section().info("Adding temporary object to cache: begin");
        AddCache(collected);
        logging::cli_section().info("Adding temporary object to cache: end");
    } catch (...) {
        TARN_RETHROW();
    }
}

void CHvWmiObjectCache::UpdateVmObject(const impl::wmi::managment_object_ptr& vm, const impl::wmi::wmi_invoker_ptr& wmi,
                                       const class_set_t& excluded) noexcept {
    try {
        logging::cli_section().info("Updating VM object in cache: begin");
        ReplaceVM(vm, wmi, excluded);
        logging::cli_section().info("Updating VM object in cache: end");
    } catch (const std::exception& e) {
        logging::cli_section().info(std::string("[HvWmiConfigBuilder] UpdateVmObject: ") + e.what());
        DropVm(vm);
    } catch (...) {
        logging::cli_section().info("[HvWmiConfigBuilder] UpdateVmObject: unknown exception");
        DropVm(vm);
    }
}

void CHvWmiObjectCache::DropVm(const impl::wmi::managment_object_ptr& vm) noexcept {
    try {
        RemoveAllRelated(SHvWmiConfigHelper::NormalizeObjectPath(vm->GetString(u"__RELPATH")));
    } catch (const std::exception& e) {
        logging::cli_section().info(std::string("[HvWmiConfigBuilder] UpdateVmObject: ") + e.what());
    }
}

std::uint64_t CHvWmiObjectCache::CollectionsBegun() {
    guard_t guard(lock_);
    return collections_;
}

bool CHvWmiObjectCache::LandedSince(const impl::wmi::managment_object_ptr& vm, std::uint64_t begun) {
    try {
        const std::u16string key = SHvWmiCacheHelper::NormalizeObjectPathLower(vm->GetString(u"__RELPATH"));
        guard_t guard(lock_);
        const auto landed = landed_.find(key);
        return landed != landed_.end() && landed->second > begun;
    } catch (...) {
        TARN_RETHROW();
    }
}

void CHvWmiObjectCache::Clear() {
    try {
        guard_t guard(lock_);
        objects_.clear();
        preCache_.clear();
        landed_.clear();
        cleared_ = collections_;
    } catch (...) {
        TARN_RETHROW();
    }
}

void CHvWmiObjectCache::AddCache(const boost::shared_ptr<CHvWmiObjectCache>& other) {
    try {
        const boost::shared_ptr<CHvWmiObjectCache> self = shared_from_this();
        guard_t guard(lock_);
        for (const auto& [key, object] : other->GetCacheMap()) AddObject(object->Clone(self));
    } catch (...) {
        TARN_RETHROW();
    }
}

boost::shared_ptr<CHvWmiObjectCache> CHvWmiObjectCache::GetSubCache(const object_ptr& object,
                                                                    boost::shared_ptr<CHvWmiObjectCache> into) {
    try {
        return GetSubCache(object, std::move(into), {});
    } catch (...) {
        TARN_RETHROW();
    }
}

boost::shared_ptr<CHvWmiObjectCache> CHvWmiObjectCache::GetSubCache(const object_ptr& object,
                                                                    boost::shared_ptr<CHvWmiObjectCache> into,
                                                                    const class_set_t& excluded) {
    try {
        if (!into) into = Create();
        if (into->IsObjectExists(object->Path())) return into;
        guard_t guard(lock_);
        const object_ptr clone = object->Clone(into);
        into->AddObject(clone);
        for (const object_ptr& related : object->GetRelated()) {
            if (!related) continue;
            if (SHvWmiCacheHelper::IsExcludedClass(related->ClassName(), excluded))
                clone->RemoveLink(related->Path());
            else
                GetSubCache(related, into, excluded);
        }
        return into;
    } catch (...) {
        TARN_RETHROW();
    }
}

boost::shared_ptr<CHvWmiObjectCache> CHvWmiObjectCache::GetCacheForObject(const std::u16string& path,
                                                                          const class_set_t& excluded) {
    try {
        // The test and the look-up under one hold of the lock: a machine being
        // replaced meanwhile is either all there or all gone.
        guard_t guard(lock_);
        if (!IsObjectExists(path)) return Create();
        return GetSubCache(GetObject(path), nullptr, excluded);
    } catch (...) {
        TARN_RETHROW();
    }
}

void CHvWmiObjectCache::RemoveAllRelated(const std::u16string& path) {
    try {
        guard_t guard(lock_);
        for (const auto& [key, object] : GetCacheForObject(path)->GetCacheMap()) RemoveObject(key);
    } catch (...) {
        TARN_RETHROW();
    }
}

void CHvWmiObjectCache::RemoveAllRelated(const object_ptr& object) {
    try {
        RemoveAllRelated(object->Path());
    } catch (...) {
        TARN_RETHROW();
    }
}

void CHvWmiObjectCache::Serialize(xml::xml_holder_t& parent) const {
    try {
        guard_t guard(lock_);
        xml::xml_holder_t cache = xml::AddChildElement(parent, "cache");
        for (const auto& [key, object] : objects_) object->Serialize(cache);
    } catch (...) {
        TARN_RETHROW();
    }
}

void CHvWmiObjectCache::Serialize(config_xml::CTextWriter& out) const {
    try {
        guard_t guard(lock_);
        config_xml::WriteCache(out, objects_);
    } catch (...) {
        TARN_RETHROW();
    }
}

}  // namespace wmiproxy
