#pragma once
// Every exchange with the change-tracking driver as an operation with the
// system's types. Each failure throws one exc::win_sys_exc_t whose code is the
// exchange's HRESULT (E_HANDLE before the port is connected). No state, no lock
// of their own.
#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

#include <windows.h>

#include "Basekit/runtime/array.h"
#include "KorvoViDuzavivededSvc/ChangeTracking/Records/ctp_records.h"

namespace impl::ctp::driver {

struct FileIndex {
    GUID GenerationId{};
    std::uint16_t CurrentIndex = 0;
};

struct CacheConfig {
    std::uint64_t MaxFlatSize = 0;
    std::uint64_t MaxIndirectSize = 0;
};

using store_files_ptr = boost::shared_ptr<cnt::array_t<std::uint32_t>>;

// Ends the held session, closes the session connection and the main port; logs failures, never throws.
void Disconnect();
// The compatible version in the low 16 bits, the current version in the high 16 bits.
std::uint32_t GetVersion();
std::u16string GetCustomProperty(std::uint32_t fileId, const std::u16string& name);
// Values of 32,767 units or more are refused with E_INVALIDARG.
void SetCustomProperty(std::uint32_t fileId, const std::u16string& name, const std::u16string& value);
std::u16string GetStorePath();
void SetStorePath(const std::u16string& path);
// The common application data folder followed by "\Korvo\CtpStore".
std::u16string GetDefaultStorePath();
void RemoveFileById(std::uint32_t fileId, std::uint32_t options);
std::uint32_t GetFileId(const std::u16string& path);
std::u16string GetFileName(std::uint32_t fileId);
FileIndex GetFileIndex(std::uint32_t fileId);
void SetFileIndex(std::uint32_t fileId, const FileIndex& index);
// Fills GenerationId, CurrentIndex, BlockSize, the file name and Options; the flags stay false.
CtpFileTrackingInfo GetStandardInfo(std::uint32_t fileId);
// The ids of every tracked file, in the driver's order.
store_files_ptr GetStoreFiles();
void SetCacheConfig(std::uint32_t fileId, const CacheConfig& config);
CacheConfig GetCacheConfig(std::uint32_t fileId);
// The name of the first flag set (in the order 0x800, 0x200, 0x100, 0x001, 0x400), else the signed decimal.
std::string AddFileOptionsToString(std::uint32_t options);
bool IsOnClusterDisk(const std::u16string& path);
bool IsOnline(const std::u16string& path);

}  // namespace impl::ctp::driver
