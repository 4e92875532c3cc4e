#pragma once
// The operations on single tracked virtual-disk files, and the lock that
// makes every change-tracking operation of the process run one at a time.
//
// Each operation but the owner ones takes the lock it is given (CtpLock()) for
// its whole run; the lock is recursive, so an operation may call another on
// the same thread. A file on a cluster disk keeps its owner VM in the registry
// list of tracked files, any other file as custom properties in the driver.
#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include <windows.h>

#include "KorvoViDuzavivededSvc/ChangeTracking/Driver/ctp_driver.h"
#include "KorvoViDuzavivededSvc/ChangeTracking/Records/ctp_records.h"

namespace impl::ctp {

// The process-wide lock of change tracking, made on first use and never destroyed.
boost::recursive_mutex& CtpLock();

struct CtpAddFileResult {
    std::uint32_t FileId = 0;
    GUID GenerationId{};
    std::uint16_t CurrentIndex = 0;
    bool IsOnline = false;  // FileId is not the offline id
};

CtpAddFileResult CtpAddFile(boost::recursive_mutex& lock, const std::u16string& path, std::int32_t blockSize,
                            std::int32_t options, const owner_ptr& owner);
// False when the driver does not know the file (`info` then untouched).
bool CtpFindFileTrackingInfo(boost::recursive_mutex& lock, const std::u16string& path, std::uint32_t& fileId,
                             CtpFileTrackingInfo& info);
std::uint32_t CtpGetFileId(boost::recursive_mutex& lock, const std::u16string& path);
void CtpRemoveFile(boost::recursive_mutex& lock, std::uint32_t fileId, std::int32_t options);
// A file the driver does not know is a warning, not a failure.
void CtpRemoveFileEx(boost::recursive_mutex& lock, const std::u16string& path, std::int32_t options);
std::u16string CtpGetFileName(boost::recursive_mutex& lock, std::uint32_t fileId);
driver::FileIndex CtpGetFileIndex(boost::recursive_mutex& lock, std::uint32_t fileId);
void CtpSetFileIndex(boost::recursive_mutex& lock, std::uint32_t fileId, const driver::FileIndex& index);
CtpFileTrackingInfo CtpGetFileStandardInfo(boost::recursive_mutex& lock, std::uint32_t fileId);
CtpFileTrackingInfo CtpFlushChanges(boost::recursive_mutex& lock, std::uint32_t fileId, const owner_ptr& owner,
                                    const std::u16string& path);
driver::CacheConfig CtpGetFileCache(boost::recursive_mutex& lock, std::uint32_t fileId);
void CtpSetFileCache(boost::recursive_mutex& lock, std::uint32_t fileId, const driver::CacheConfig& config);
// Hands the regions to the driver in batches of at most kRegionBatch.
void CtpUpdateFileOffset(boost::recursive_mutex& lock, const std::u16string& path, const CCtpFileRange& regions);
constexpr std::size_t kRegionBatch = 4000;

// The owner operations take no lock: their callers hold CtpLock.
void UpdateOwnerInDriver(std::uint32_t fileId, const owner_ptr& owner);
owner_ptr GetOwnerFromDriver(std::uint32_t fileId);
void UpdateOwnerInRegistry(const std::u16string& path, const owner_ptr& owner);
owner_ptr GetOwnerFromRegistry(const std::u16string& path);

}  // namespace impl::ctp
