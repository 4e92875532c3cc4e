#include "KorvoHvWmiProxy/WmiConfig/Builder/hv_wmi_config_builder.h"

#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/unicode.h"
#include "KorvoHvWmiProxy/WmiConfig/HvWmiCache/hv_wmi_cache_helper.h"
#include "KorvoHvWmiProxy/WmiConfig/HvWmiCache/hv_wmi_walk.h"
#include "KorvoHvWmiProxy/WmiConfig/config_helper.h"
#include "KorvoHvWmiProxy/tarn/tarn_exception.h"
#include "KorvoHvWmiProxy/wmi/wql_literal.h"

namespace wmiproxy {

namespace {

// The settings classes of a machine's configuration, in the order of the set-up.
constexpr const char16_t* kIncludedClasses[] = {
    u"Msvm_VirtualSystemSettingData",
    u"Msvm_MemorySettingData",
    u"Msvm_ProcessorSettingData",
    u"Msvm_EthernetPortAllocationSettingData",
    u"Msvm_SyntheticEthernetPortSettingData",
    u"Msvm_EmulatedEthernetPortSettingData",
    u"Msvm_StorageAllocationSettingData",
    u"Msvm_EthernetSwitchPortAclSettingData",
    u"Msvm_EthernetSwitchPortBandwidthSettingData",
    u"Msvm_EthernetSwitchPortOffloadSettingData",
    u"Msvm_EthernetSwitchPortSecuritySettingData",
    u"Msvm_EthernetSwitchPortVlanSettingData",
    u"Msvm_ResourceAllocationSettingData",
    u"Msvm_StorageSettingData",
};

// A live snapshot as the walk fills it: the visited set says what is known.
struct SSnapshotGraph {
    using links_t = std::list<boost::shared_ptr<CHvWmiConfigObjectLink>>;
    using property_t = CHvWmiConfigObjectProperty;

    boost::shared_ptr<CHvWmiConfigObjectCache> cache;
    std::set<std::u16string> visited;

    void Mark(const std::u16string& key) { visited.insert(key); }
    bool Known(const std::u16string& key) const { return visited.count(key) != 0; }
    links_t::value_type Link(std::int32_t index, const std::u16string& path) const {
        return CHvWmiConfigObjectLink::Create(cache, index, path);
    }
    void Add(const std::u16string& className, const std::u16string& path,
             const CHvWmiConfigObject::properties_t& properties, const links_t& links) const {
        cache->AddObject(CHvWmiConfigObject::Create(cache, className, path, properties, links));
    }
    void Done(const walk::SWalkCounts& counts) const {
        logging::cli_section().info("[HvWmiConfigBuilder] Objects processed: " + std::to_string(counts.processed) +
                                    " (Cached: " + std::to_string(counts.cached) +
                                    ", Filtered: " + std::to_string(counts.filtered) + ")");
    }
};

// The build's first line ("cached " or nothing for `kind`) and the machine
// from WMI.
impl::wmi::managment_object_ptr StartBuild(const impl::wmi::wmi_invoker_ptr& wmi, const std::u16string& vmId,
                                           const char* kind) {
    logging::cli_section().info(std::string("[HvWmiConfigBuilder] Building WmiConfig ") + kind + "for VM id = '" +
                                util::WideToUtf8(vmId) + "'");
    return wmi->ExecQuery(SHvWmiConfigBuilder::VmQuery(vmId))->NextOrThrow();
}

}  // namespace

const std::set<std::u16string>& SHvWmiConfigBuilder::IncludedClasses() {
    static const std::set<std::u16string> classes = [] {
        std::set<std::u16string> lowered;
        for (const char16_t* name : kIncludedClasses) lowered.insert(SHvWmiConfigHelper::ToLowerInvariant(name));
        return lowered;
    }();
    return classes;
}

boost::shared_ptr<CHvWmiConfig> SHvWmiConfigBuilder::Build(const impl::wmi::wmi_invoker_ptr& wmi,
                                                           const std::u16string& vmId,
                                                           const std::set<std::u16string>& exclusions) {
    try {
        const impl::wmi::managment_object_ptr vm = StartBuild(wmi, vmId, "");
        SSnapshotGraph graph{CHvWmiConfigObjectCache::Create(), {}};
        walk::CollectMachine(wmi, vm, {IncludedClasses(), exclusions}, graph);
        return CHvWmiConfig::Create(graph.cache);
    } catch (...) {
        TARN_RETHROW();
    }
}

CCachedConfigBuilder::CCachedConfigBuilder()
    : cache_(CHvWmiObjectCache::Create(SHvWmiConfigBuilder::IncludedClasses())) {}

boost::shared_ptr<CHvWmiConfig2> CCachedConfigBuilder::Select(const impl::wmi::wmi_invoker_ptr& wmi,
                                                              const std::u16string& vmId,
                                                              const std::set<std::u16string>& exclusions) const {
    try {
        if (!FollowsHost()) TARN_THROW("The cached configuration is not available.");
        const impl::wmi::managment_object_ptr vm = StartBuild(wmi, vmId, "cached ");
        const std::u16string path = SHvWmiConfigHelper::NormalizeObjectPath(vm->GetString(u"__RELPATH"));
        // The cache holds every included class; the exclusions shape only this answer.
        if (!cache_->IsObjectExists(path)) cache_->ReplaceVM(vm, wmi, {});
        logging::cli_section().info("Trying to get cache for object: begin");
        const boost::shared_ptr<CHvWmiObjectCache> machine = cache_->GetCacheForObject(path, exclusions);
        logging::cli_section().info("Trying to get cache for object: end");
        return CHvWmiConfig2::Create(machine);
    } catch (...) {
        TARN_RETHROW();
    }
}

std::string CCachedConfigBuilder::Build(const impl::wmi::wmi_invoker_ptr& wmi, const std::u16string& vmId,
                                        const std::set<std::u16string>& exclusions) const {
    return Select(wmi, vmId, exclusions)->Serialize();
}

std::u16string SHvWmiConfigBuilder::VmQuery(const std::u16string& vmId) {
    return u"SELECT * FROM Msvm_ComputerSystem WHERE Name = '" + methods::EscapeWqlSingleQuoted(vmId) + u"'";
}

std::string BuildLiveConfig(const impl::wmi::wmi_invoker_ptr& wmi, const std::u16string& vmId,
                            const std::set<std::u16string>& exclusions) {
    return SHvWmiConfigBuilder::Build(wmi, vmId, exclusions)->Serialize();
}

}  // namespace wmiproxy
