#pragma once
// The proxy's cache of Hyper-V WMI objects: a graph of CHvWmiObject records
// keyed by their normalised relative path ("__RELPATH" without server and
// namespace, ASCII capitals lowered). A cache owns its objects; they refer
// back to it only weakly. A cache knows the settings classes its collections
// follow. Besides the cache of a cached builder (CCachedConfigBuilder::Cache(),
// one per owner) there are short-lived ones: a temporary
// cache into which one machine is collected before it replaces its cached
// objects, and the sub-cache of one machine that a snapshot writes.
//
//   cache->UpdateVmObject(vm, wmi, {});          // collects and replaces; never fails
//   auto mine = cache->GetCacheForObject(path);  // the machine and everything it links to
//   mine->Serialize(root);
//
// Every operation holds the cache's recursive lock (so operations nest); the
// WMI walk of a machine holds only the lock of the cache it fills. Two caches'
// locks are taken in one order: this cache's, then that of a cache no other
// thread reaches (the sub-cache being filled, the temporary being merged).
// Objects handed out are used without the lock: their names, paths and
// properties never change. Failures are tarn::exception.
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include "Basekit/win/wmi/wmi_client.h"
#include "Basekit/xml/xml_holder.h"
#include "KorvoHvWmiProxy/WmiConfig/HvWmiCache/hv_wmi_cache_helper.h"
#include "KorvoHvWmiProxy/WmiConfig/HvWmiCache/hv_wmi_object.h"

namespace wmiproxy {

class CHvWmiObjectCache : public boost::enable_shared_from_this<CHvWmiObjectCache> {
public:
    using object_ptr = boost::shared_ptr<CHvWmiObject>;
    using objects_t = std::map<std::u16string, object_ptr>;

    // A cache whose collections (AddVM, ReplaceVM) follow the lower-case
    // settings classes given; a cache only copied into follows none.
    static boost::shared_ptr<CHvWmiObjectCache> Create(class_set_t included = {});

    const class_set_t& IncludedClasses() const noexcept { return included_; }

    // Whether the lower-cased path (not normalised: a full path is not found)
    // is a key; the object form asks with its normalised "__RELPATH".
    bool IsObjectExists(const std::u16string& path);
    bool IsObjectExists(const impl::wmi::managment_object_ptr& object);
    // The object under the normalised, lower-cased path; fails with
    // "CHvWmiObjectCache::GetObject(): Failed to get WmiConfig object '<path>'
    // from cache: Object not in the cache", the path normalised but in the
    // caller's case. The object form looks up its "__RELPATH".
    object_ptr GetObject(const std::u16string& path);
    object_ptr GetObject(const impl::wmi::managment_object_ptr& object);
    // A copy of the map (the same objects).
    objects_t GetCacheMap();
    // The objects of exactly the lower-cased class name, in key order.
    std::list<object_ptr> SelectObjectByClass(const std::u16string& className);

    // Stores the object under its Path, replacing one of the same key, and
    // notes the key as known.
    void AddObject(const object_ptr& object);
    // Drops the object of the path's key and every link to it, and numbers the
    // links of every cached object from 0 again, whether or not the key was
    // there.
    void RemoveObject(const std::u16string& path);
    // Notes the key of the object's "__RELPATH" as known: a collection links
    // to it without collecting it.
    void AddToPreCache(const impl::wmi::managment_object_ptr& object);
    // The links of the object to its related objects that are no checkpoint's
    // settings, of an included and no excluded class; each one not known yet
    // is collected into this cache first. See hv_wmi_walk.h.
    std::list<boost::shared_ptr<CHvWmiObjectLink>> CollectRelated(const impl::wmi::wmi_invoker_ptr& wmi,
                                                                  const impl::wmi::managment_object_ptr& object,
                                                                  const class_set_t& included,
                                                                  const class_set_t& excluded);
    // Collects the machine and everything related into this cache, under the
    // lock for the whole walk. A failure keeps what was collected before it,
    // and the keys whose collection had begun stay known.
    void AddVM(const impl::wmi::managment_object_ptr& vm, const impl::wmi::wmi_invoker_ptr& wmi,
               const class_set_t& excluded);
    // Collects the machine (read again from WMI by its path, whatever the
    // object given shows) into a temporary cache and puts it in place of the
    // machine's cached objects, in one step under the lock; a failure of the
    // collection is thrown and leaves this cache as it was. Collections of one
    // machine that overlap land in the order they began: one that began
    // before another that has already landed is dropped, so an older view of
    // the host never replaces a newer one.
    void ReplaceVM(const impl::wmi::managment_object_ptr& vm, const impl::wmi::wmi_invoker_ptr& wmi,
                   const class_set_t& excluded);
    // ReplaceVM with its steps logged on "cli"; a failure is logged
    // ("[HvWmiConfigBuilder] UpdateVmObject: <what>") and drops the machine's
    // cached objects, so that no copy older than the host's change stays: the
    // next cached build collects the machine again.
    void UpdateVmObject(const impl::wmi::managment_object_ptr& vm, const impl::wmi::wmi_invoker_ptr& wmi,
                        const class_set_t& excluded) noexcept;

    // Drops every object; a collection that began before lands nothing.
    void Clear();
    // How many collections (ReplaceVM) have begun so far, and whether one of
    // the machine that began after that many has landed.
    std::uint64_t CollectionsBegun();
    bool LandedSince(const impl::wmi::managment_object_ptr& vm, std::uint64_t begun);

    // Clones every object of the other cache into this one.
    void AddCache(const boost::shared_ptr<CHvWmiObjectCache>& other);
    // Clones the object and everything reachable from it through links into
    // the cache (a new one when null) and returns that cache; fails when a
    // link's target is not in this cache. A link whose target is gone leads
    // nowhere.
    boost::shared_ptr<CHvWmiObjectCache> GetSubCache(const object_ptr& object,
                                                     boost::shared_ptr<CHvWmiObjectCache> into);
    // GetSubCache that does not enter objects of an excluded class (compared
    // as IsExcludedClass does) and leaves out the links to them, numbering the
    // remaining links of each object from 0 again: what a collection with
    // those exclusions would have held.
    boost::shared_ptr<CHvWmiObjectCache> GetSubCache(const object_ptr& object,
                                                     boost::shared_ptr<CHvWmiObjectCache> into,
                                                     const class_set_t& excluded);
    // A new cache with the object of the path and everything reachable from
    // it, without the excluded classes; empty when the path is not cached.
    boost::shared_ptr<CHvWmiObjectCache> GetCacheForObject(const std::u16string& path,
                                                           const class_set_t& excluded = {});
    // Removes the object of the path and everything reachable from it, also
    // when other objects still link to them; nothing for an uncached path.
    void RemoveAllRelated(const std::u16string& path);
    void RemoveAllRelated(const object_ptr& object);

    // Appends the "cache" element with every object in key order.
    void Serialize(xml::xml_holder_t& parent) const;
    void Serialize(config_xml::CTextWriter& out) const;

private:
    explicit CHvWmiObjectCache(class_set_t included) : included_(std::move(included)) {}
    // Removes the machine and everything reachable from it; logs a failure.
    void DropVm(const impl::wmi::managment_object_ptr& vm) noexcept;

    const class_set_t included_;
    objects_t objects_;
    // Keys of every object that is cached or whose collection has begun.
    std::set<std::u16string> preCache_;
    // The order in which ReplaceVM's collections began, and per machine key
    // the place of the collection that landed last.
    std::uint64_t collections_ = 0;
    std::map<std::u16string, std::uint64_t> landed_;
    // Collections up to this place began before the last Clear.
    std::uint64_t cleared_ = 0;
    mutable std::recursive_mutex lock_;
};

}  // namespace wmiproxy
