#pragma once
// The builders of a virtual machine's configuration snapshot.
//
// Two builds of one machine (its Msvm_ComputerSystem and the settings
// objects reachable from it that no checkpoint owns, of an included class the
// caller did not exclude):
// - live: a walk through WMI at every call (SHvWmiConfigBuilder, CHvWmiConfig);
// - cached: the machine's part of the cache of a CCachedConfigBuilder
//   (CHvWmiConfig2), which its owner (cached mode, or the program in full
//   mode) makes and hands to what keeps it; a machine not cached yet is
//   collected into a cache of its own first and then merged, so a failed
//   collection leaves the builder's cache as it was and no walk holds it.
// Both write the same XML.
//
//   auto cached = std::make_shared<CCachedConfigBuilder>();
//   std::string text = cached->Build(wmi, vmId, {});
//
// Exclusions are compared as given: only the looked-up class is lowered, so
// only lower-case entries can match. Failures are tarn::exception; a machine
// that WMI does not know is "[WMI] Empty result.".
#include <atomic>
#include <set>
#include <string>

#include <boost/shared_ptr.hpp>

#include "Basekit/win/wmi/wmi_client.h"
#include "KorvoHvWmiProxy/WmiConfig/HvWmiCache/hv_wmi_config2.h"
#include "KorvoHvWmiProxy/WmiConfig/HvWmiCache/hv_wmi_object_cache.h"
#include "KorvoHvWmiProxy/WmiConfig/hv_wmi_config.h"

namespace wmiproxy {

class SHvWmiConfigBuilder {
public:
    // The lower-case names of the 14 settings classes of a snapshot.
    static const std::set<std::u16string>& IncludedClasses();

    // The live build: logs "[HvWmiConfigBuilder] Building WmiConfig for VM id
    // = '<id>'" and, per object walked, "[HvWmiConfigBuilder] Objects
    // processed: n (Cached: c, Filtered: f)".
    static boost::shared_ptr<CHvWmiConfig> Build(const impl::wmi::wmi_invoker_ptr& wmi, const std::u16string& vmId,
                                                 const std::set<std::u16string>& exclusions);

    // The query of the machine, its id one single-quoted literal.
    static std::u16string VmQuery(const std::u16string& vmId);
};

class CCachedConfigBuilder {
public:
    // An empty cache of the included classes, following the host.
    CCachedConfigBuilder();
    CCachedConfigBuilder(const CCachedConfigBuilder&) = delete;
    CCachedConfigBuilder& operator=(const CCachedConfigBuilder&) = delete;

    // The cache that the cached build reads and its owner's observers keep.
    const boost::shared_ptr<CHvWmiObjectCache>& Cache() const noexcept { return cache_; }

    // Whether the cache is known to follow the host (its events are received
    // and its refreshes succeed): true until its owner tells otherwise. While
    // it is false, the cached build fails with "The cached configuration is
    // not available." and serves nothing from the cache.
    void SetFollowsHost(bool follows) noexcept { follows_.store(follows); }
    bool FollowsHost() const noexcept { return follows_.load(); }

    // The cached build: a machine not cached yet is collected whole into the
    // cache, and the exclusions leave their classes out of this answer only,
    // as the live build does.
    boost::shared_ptr<CHvWmiConfig2> Select(const impl::wmi::wmi_invoker_ptr& wmi, const std::u16string& vmId,
                                            const std::set<std::u16string>& exclusions) const;
    // The text of Select (the program's command sources).
    std::string Build(const impl::wmi::wmi_invoker_ptr& wmi, const std::u16string& vmId,
                      const std::set<std::u16string>& exclusions) const;

private:
    const boost::shared_ptr<CHvWmiObjectCache> cache_;
    std::atomic<bool> follows_{true};
};

// The live builder of the machine commands (the program's command sources):
// the text of SHvWmiConfigBuilder::Build.
std::string BuildLiveConfig(const impl::wmi::wmi_invoker_ptr& wmi, const std::u16string& vmId,
                            const std::set<std::u16string>& exclusions);

}  // namespace wmiproxy
