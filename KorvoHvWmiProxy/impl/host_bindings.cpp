#include "KorvoHvWmiProxy/impl/host_methods.h"

namespace wmiproxy::methods {

void BindHostWmiMethods(CWmiProxyCommandTable& table) {
    using M = CHostWmiMethods;
    static constexpr SCommandBinding kHandlers[] = {
        {u"GetComputerSystemName", &M::GetComputerSystemName},
        {u"GetDiskScsiID", &M::GetDiskScsiID},
        {u"GetLogicalProcessorsCount", &M::GetLogicalProcessorsCount},
        {u"GetHostLogicalProcessorsMhz", &M::GetHostLogicalProcessorsMhz},
        {u"GetProcessorsFrequencies", &M::GetProcessorsFrequencies},
        {u"GetMemoryCount", &M::GetMemoryCount},
        {u"GetFreePhysicalMemory", &M::GetFreePhysicalMemory},
        {u"GetCoreCountOnProcessors", &M::GetCoreCountOnProcessors},
        {u"EnumVssProviders", &M::EnumVssProviders},
        {u"GetOsFriendlyName", &M::GetOsFriendlyName},
        {u"EnumLocalVolumes", &M::EnumLocalVolumes},
        {u"FindLocalVolume", &M::FindLocalVolume},
        {u"GetDiskDriveByNumber", &M::GetDiskDriveByNumber},
        {u"GetDiskDriveByScsiId", &M::GetDiskDriveByScsiId},
        {u"GetDomainName", &M::GetDomainName},
        {u"TryGetOsVersion", &M::TryGetOsVersion},
        {u"GetLocalPathFromSmbPath", &M::GetLocalPathFromSmbPath},
        {u"FindFileShareInfo", &M::FindFileShareInfo},
        {u"GetLocalFileShares", &M::GetLocalFileShares},
        {u"GetClusteredFileShares", &M::GetClusteredFileShares},
        {u"ShareGetAll", &M::ShareGetAll},
        {u"GetVirtualNetworkAdapterConfigurationsByDeviceIds", &M::GetVirtualNetworkAdapterConfigurationsByDeviceIds},
        {u"GetVirtualNetworkAdapterConfigurations", &M::GetVirtualNetworkAdapterConfigurations},
    };
    table.Bind(EProxyFamily::HostWmiMethods, kHandlers);
}

}  // namespace wmiproxy::methods
