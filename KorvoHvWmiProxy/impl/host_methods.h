#pragma once
// The proxy's commands on the host itself: its computer name, processors,
// memory, operating system, domain, VSS providers, volumes, disk drives and
// adapter addresses from root\cimv2, and its SMB shares from
// Root\Microsoft\Windows\smb, with the turn of an SMB path into the local
// path on the host that serves it. Every handler logs its first line on
// "hwp" inside its guard, and a failure leaves with the command's failure
// text in front ("Failed to get memory count. [WMI] Empty result.").
#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "KorvoHvWmiProxy/impl/vm_methods.h"

namespace wmiproxy::methods {

class CHostWmiMethods {
public:
    // Host facts (root\cimv2).
    static void GetComputerSystemName(const input_t& in, output_t& out, context_ptr context);
    static void GetDiskScsiID(const input_t& in, output_t& out, context_ptr context);
    static void GetLogicalProcessorsCount(const input_t& in, output_t& out, context_ptr context);
    static void GetHostLogicalProcessorsMhz(const input_t& in, output_t& out, context_ptr context);
    static void GetProcessorsFrequencies(const input_t& in, output_t& out, context_ptr context);
    static void GetMemoryCount(const input_t& in, output_t& out, context_ptr context);
    static void GetFreePhysicalMemory(const input_t& in, output_t& out, context_ptr context);
    static void GetCoreCountOnProcessors(const input_t& in, output_t& out, context_ptr context);
    static void EnumVssProviders(const input_t& in, output_t& out, context_ptr context);
    static void GetOsFriendlyName(const input_t& in, output_t& out, context_ptr context);
    static void EnumLocalVolumes(const input_t& in, output_t& out, context_ptr context);
    static void FindLocalVolume(const input_t& in, output_t& out, context_ptr context);
    static void GetDiskDriveByNumber(const input_t& in, output_t& out, context_ptr context);
    static void GetDiskDriveByScsiId(const input_t& in, output_t& out, context_ptr context);
    static void GetDomainName(const input_t& in, output_t& out, context_ptr context);
    static void TryGetOsVersion(const input_t& in, output_t& out, context_ptr context);
    static void GetVirtualNetworkAdapterConfigurationsByDeviceIds(const input_t& in, output_t& out,
                                                                  context_ptr context);
    static void GetVirtualNetworkAdapterConfigurations(const input_t& in, output_t& out, context_ptr context);

    // File shares (Root\Microsoft\Windows\smb).
    static void GetLocalPathFromSmbPath(const input_t& in, output_t& out, context_ptr context);
    static void FindFileShareInfo(const input_t& in, output_t& out, context_ptr context);
    static void GetLocalFileShares(const input_t& in, output_t& out, context_ptr context);
    static void GetClusteredFileShares(const input_t& in, output_t& out, context_ptr context);
    static void ShareGetAll(const input_t& in, output_t& out, context_ptr context);
};

// The GUID of a volume device path ("\\?\Volume{guid}" with or without its
// final "\"): false without "Volume", and false with an error line when what
// follows it is no GUID.
bool ParseVolumeGuid(std::u16string path, GUID* guid);

// The query of the drive whose DeviceID is the id. The id enters the
// double-quoted literal as the caller sent it (callers escape its
// backslashes for WQL); an id that could end the literal early (one that
// holds a double quote, or ends in an odd run of backslashes) gives none.
std::optional<std::u16string> DiskByIdQuery(const std::u16string& id);

// Where an SMB path points: the scope and share name to look up and the
// components below the share. "\\server\share\rest" takes server and share
// from its first two components; the extended form "\\?\UNC\server\share\rest"
// (any path whose first component is "?") from its third and fourth.
struct SSmbPathParts {
    std::u16string scope;
    std::u16string share;
    std::vector<std::u16string> rest;
};
// Fails with "Failed to extract share folder from the specified path '%1'."
// when the path names no server and share.
SSmbPathParts SplitSmbPath(const std::u16string& smbPath);
// The share's local path with the components below the share joined to it.
std::u16string JoinLocalPath(const std::u16string& localPath, const std::vector<std::u16string>& rest);

// Binds the commands of the class to their rows of the table (full server only).
void BindHostWmiMethods(CWmiProxyCommandTable& table);

}  // namespace wmiproxy::methods
