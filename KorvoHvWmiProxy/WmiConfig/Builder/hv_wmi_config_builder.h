#pragma once
// The builder of a virtual machine's configuration snapshot, and the
// process-wide set-up of the object cache: the settings classes a snapshot
// may hold and the one cache of the process.
//
// Two builds of one machine (its Msvm_ComputerSystem and the settings
// objects reachable from it that no checkpoint owns, of an included class the
// caller did not exclude):
// - live: a walk through WMI at every call (CHvWmiConfig);
// - cached: the machine's part of the process-wide cache (CHvWmiConfig2); a
//   machine not cached yet is collected into a cache of its own first and then
//   merged, so a failed collection leaves the process-wide cache as it was and
//   no walk holds it.
// Both write the same XML.
//
//   SHvWmiConfigBuilder::StaticConstructor();
//   std::string text = SHvWmiConfigBuilder::SelectMsvmComputerSystemFast(wmi, vmId, {})->Serialize();
//
// Exclusions are compared as given: only the looked-up class is lowered, so
// only lower-case entries can match. Failures are tarn::exception; a machine
// that WMI does not know is "[WMI] Empty result.".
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
    // Runs the set-up once per process, however many threads call at once;
    // no call returns before it is done.
    static void StaticConstructor();
    // The lower-case names of the 14 settings classes of a snapshot, and the
    // process-wide cache that the cached build reads and the cached mode
    // hands to its observers: both set by the first StaticConstructor (empty
    // and null before), then only read.
    static const std::set<std::u16string>& IncludedClasses() noexcept;
    static const boost::shared_ptr<CHvWmiObjectCache>& Cache() noexcept;

    // StaticConstructor, then the live build.
    static boost::shared_ptr<CHvWmiConfig> Build(const impl::wmi::wmi_invoker_ptr& wmi, const std::u16string& vmId,
                                                 const std::set<std::u16string>& exclusions);
    // The live build: logs "[HvWmiConfigBuilder] Building WmiConfig for VM id
    // = '<id>'" and, per object walked, "[HvWmiConfigBuilder] Objects
    // processed: n (Cached: c, Filtered: f)".
    static boost::shared_ptr<CHvWmiConfig> SelectMsvmComputerSystem(const impl::wmi::wmi_invoker_ptr& wmi,
                                                                    const std::u16string& vmId,
                                                                    const std::set<std::u16string>& exclusions);
    // Whether the process-wide cache is known to follow the host (its events
    // are received and its refreshes succeed): true until cached mode tells
    // otherwise. While it is false, the cached build fails with "The cached
    // configuration is not available." and serves nothing from the cache.
    static void SetCacheFollowsHost(bool follows) noexcept;
    static bool CacheFollowsHost() noexcept;

    // The cached build (the set-up first): a machine not cached yet is
    // collected whole into the shared cache, and the exclusions leave their
    // classes out of this answer only, as the live build does.
    static boost::shared_ptr<CHvWmiConfig2> SelectMsvmComputerSystemFast(const impl::wmi::wmi_invoker_ptr& wmi,
                                                                         const std::u16string& vmId,
                                                                         const std::set<std::u16string>& exclusions);

    // The query of the machine, its id one single-quoted literal.
    static std::u16string VmQuery(const std::u16string& vmId);

private:
    static std::set<std::u16string> includedClasses;
    static boost::shared_ptr<CHvWmiObjectCache> ptrWmiCache;
};

// The two builders of the machine commands (the program's command sources):
// the text of Build and of the cached build.
std::string BuildLiveConfig(const impl::wmi::wmi_invoker_ptr& wmi, const std::u16string& vmId,
                            const std::set<std::u16string>& exclusions);
std::string BuildCachedConfig(const impl::wmi::wmi_invoker_ptr& wmi, const std::u16string& vmId,
                              const std::set<std::u16string>& exclusions);

}  // namespace wmiproxy
