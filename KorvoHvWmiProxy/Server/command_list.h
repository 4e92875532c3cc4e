#pragma once
// The names of the proxy's commands: the 250 of the full server in the order
// they are registered, each with the handler class (family) that answers it,
// and the three of the cached server. Names are spelled as the service sends
// them, misspellings included ("HviGetMainOpeartionalStatus").
#include <span>
#include <string_view>

namespace wmiproxy {

// The handler classes of wmiproxy::methods.
enum class ECommandFamily {
    VmMethods,             // CHvWmiVmMethods
    DiskMethods,           // CHvWmiDiskMethods
    NetworkMethods,        // CHvWmiNetworkMethods
    PlannedVmMethods,      // CHvWmiPlannedVmMethods
    SnapshotMethods,       // CHvWmiSnapshotMethods
    HvWmiMethods,          // CHvWmiMethods
    V1Methods,             // CHvWmiV1Methods
    Methods2015,           // CHvWmiMethods2015
    ClusterMethods,        // CHvWmiClusterMethods
    MfsStorageWmiMethods,  // CMfsStorageWmiMethods
    HostWmiMethods,        // CHostWmiMethods
};

// The class name, "CHvWmiVmMethods" and so on.
const char* FamilyClassName(ECommandFamily family);

struct SCommandName {
    std::u16string_view name;
    ECommandFamily family;
};

// The full server's commands in registration order.
std::span<const SCommandName> FullCommandNames();
// The cached server's: "HviDebugProduceException", "HviWmiConfigBuildConfig"
// (answered from the object cache) and "HviListVms" (the cache's VM list).
std::span<const SCommandName> CachedCommandNames();

}  // namespace wmiproxy
