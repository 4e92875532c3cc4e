#pragma once
// The service's thin layer over the requester side of the volume shadow copy
// service: backup components, writer metadata and status, asynchronous
// operations, provider support of volumes and the root paths of shares.
//
//   ATL::CComPtr<IVssBackupComponents> components = VSSUtils::InitializeSnapshotSet();
//   bool supported = VSSUtils::IsVolumeSupportedByProvider(components, u"D:\\VMs", providerId);
//   VSSUtils::AbortBackupAndRelease(components);
//
// Every operation runs on the calling thread, which has entered COM already,
// and keeps no state between calls. A failed VSS call throws
// impl::vss::vss_exc_t, whose text ends with the description of its code; a
// failed volume call throws exc::win_sys_exc_t. Lines go to "hvl".
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <atlbase.h>
#include <resapi.h>
#include <vsbackup.h>
#include <windows.h>

#include "Basekit/runtime/exc_base.h"

namespace impl::vss {

// A failed VSS call: the caller's message (when given), then the description
// of the code. The code itself is not kept; the stream form is the base's.
class vss_exc_t : public exc::exc_base_t {
public:
    explicit vss_exc_t(HRESULT hr);
    vss_exc_t(HRESULT hr, const std::string& message);
    vss_exc_t(HRESULT hr, const std::string& pattern, const std::string& a1);
    vss_exc_t(HRESULT hr, const std::string& pattern, const std::string& a1, const std::string& a2);
    vss_exc_t(const vss_exc_t&) = default;
    vss_exc_t& operator=(const vss_exc_t&) = default;

    boost::shared_ptr<exc::exc_base_t> clone() const override;
    [[noreturn]] void rethrow() const override;
};

// The description of a VSS code from the message table of "vsstrace.dll",
// loaded for each call; "Vss error: '0x%08x'" when there is none (the reason
// is logged).
std::string GetVssErrorText(HRESULT hr);

}  // namespace impl::vss

namespace VSSUtils {

using BackupComponents = ATL::CComPtr<IVssBackupComponents>;

// Asked by a waiting operation before each status query; true cancels it.
class ITestCancelCallback {
public:
    virtual ~ITestCancelCallback() = default;
    virtual bool IsCancelled() = 0;
};

class CDefaultTestCancelCallback : public ITestCancelCallback {
public:
    bool IsCancelled() override { return false; }
};

// Visits the writers' metadata; false stops the walk.
class IMetaDataVisitor {
public:
    virtual ~IMetaDataVisitor() = default;
    virtual bool Visit(ATL::CComPtr<IVssExamineWriterMetadata> metadata) = 0;
};

// One writer's metadata.
struct SWriterMetaInfo {
    SWriterMetaInfo() = default;
    ~SWriterMetaInfo();
    SWriterMetaInfo(const SWriterMetaInfo&) = delete;
    SWriterMetaInfo& operator=(const SWriterMetaInfo&) = delete;

    ATL::CComPtr<IVssExamineWriterMetadata> metadata;
    BSTR writerName = nullptr;  // owned
    VSS_USAGE_TYPE usage = VSS_UT_UNDEFINED;
    VSS_SOURCE_TYPE source = VSS_ST_UNDEFINED;
    GUID instanceId{};
    GUID writerId{};
};

// Orders GUIDs by their 16 bytes.
struct GuidBytesLess {
    bool operator()(const GUID& a, const GUID& b) const;
};

// Keeps the metadata of the wanted writers, in visit order.
class CVssMetaCache : public IMetaDataVisitor {
public:
    CVssMetaCache(bool continueAll, std::set<GUID, GuidBytesLess> wanted);

    bool Visit(ATL::CComPtr<IVssExamineWriterMetadata> metadata) override;
    // The first kept record of the writer; "There is no metadata for writer '%1'." when none.
    std::shared_ptr<SWriterMetaInfo> GetWriterMetaInfo(const GUID& writerId) const;

    const std::vector<std::shared_ptr<SWriterMetaInfo>>& found() const { return found_; }
    const std::vector<GUID>& seen() const { return seen_; }

private:
    bool continueAll_;
    std::set<GUID, GuidBytesLess> wanted_;
    std::vector<std::shared_ptr<SWriterMetaInfo>> found_;
    std::vector<GUID> seen_;
};

// New components initialised for backup, with the document when one is given.
BackupComponents CreateBackupComponents(const std::u16string& backupDocument);
// CreateBackupComponents without a document.
BackupComponents InitializeSnapshotSet();
// Aborts the backup (a failure is only logged) and lets go of the components.
void AbortBackupAndRelease(BackupComponents& components) noexcept;

// Gathers the writers' metadata and visits each writer in turn.
void IterateWritersMetadata(BackupComponents components, IMetaDataVisitor& visitor, ITestCancelCallback* cancel);
// True when every writer is healthy, false when the wait was cancelled;
// throws for the first failed writer.
bool CheckWritersStatus(BackupComponents components, ITestCancelCallback* cancel);
// Enables one writer class; the name is only shown.
void EnableWriter(BackupComponents components, const GUID& classId, const std::string& writerName);

// Waits for an asynchronous operation: true when it finished, false when it
// was cancelled (by the callback, which may be null, or by another party).
bool WaitForAsyncOperation(ATL::CComPtr<IVssAsync> async, ITestCancelCallback* cancel, const std::string& text);
bool WaitForAsyncOperation(ATL::CComPtr<IVssAsync> async, ITestCancelCallback* cancel);

// Whether the provider supports the volume of that unique name.
bool IsVolumeSupported(BackupComponents components, const std::u16string& uniqueVolumeName, const GUID& providerId);
// Whether the provider supports the volume that holds the path.
bool IsVolumeSupportedByProvider(BackupComponents components, const std::u16string& path, const GUID& providerId);
// The unique device name of the local volume that holds the path.
std::u16string GetUniqueVolumeName(const std::u16string& path);
// The root path of the share that holds the file, and the logical prefix.
void GetSmbShareRootPath(BackupComponents components, const std::u16string& filePath, std::u16string& rootPath,
                         std::u16string& logicalPrefix);

// The pauses between status polls (250 ms) and between provider attempts
// (1000 ms) go through this; tests replace it. Null restores the real sleep.
using PauseFunction = void (*)(std::uint32_t milliseconds);
void SetPause(PauseFunction pause);

}  // namespace VSSUtils
