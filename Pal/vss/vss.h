#pragma once
// The requester side of the volume shadow copy service: backup components,
// asynchronous operations, writer metadata and its components.
//
// The service is the simulated host's (HostSim/vss/state.h): its writers,
// providers, scripts of asynchronous operations and injected failures are the
// host's state, and every call is entered in the host's call log. Each
// interface offers the calls this system makes, with their Windows names,
// arguments and codes. Objects live until their last Release.
#include "Pal/base/winerror.h"
#include "Pal/base/wintypes.h"
#include "Pal/com/combaseapi.h"
#include "Pal/com/oleauto.h"
#include "Pal/com/unknwn.h"

using VSS_ID = GUID;
using VSS_PWSZ = WCHAR*;

// Status and error codes.
constexpr HRESULT VSS_S_ASYNC_PENDING = 0x00042309;
constexpr HRESULT VSS_S_ASYNC_FINISHED = 0x0004230A;
constexpr HRESULT VSS_S_ASYNC_CANCELLED = 0x0004230B;
constexpr HRESULT VSS_E_BAD_STATE = static_cast<HRESULT>(0x80042301);
constexpr HRESULT VSS_E_PROVIDER_NOT_REGISTERED = static_cast<HRESULT>(0x80042304);
constexpr HRESULT VSS_E_OBJECT_NOT_FOUND = static_cast<HRESULT>(0x80042308);
constexpr HRESULT VSS_E_VOLUME_NOT_SUPPORTED = static_cast<HRESULT>(0x8004230C);
constexpr HRESULT VSS_E_INVALID_XML_DOCUMENT = static_cast<HRESULT>(0x80042311);
constexpr HRESULT VSS_E_UNEXPECTED_WRITER_ERROR = static_cast<HRESULT>(0x80042315);
constexpr HRESULT VSS_E_WRITER_NOT_RESPONDING = static_cast<HRESULT>(0x80042319);

enum VSS_WRITER_STATE {
    VSS_WS_UNKNOWN = 0,
    VSS_WS_STABLE = 1,
    VSS_WS_WAITING_FOR_FREEZE = 2,
    VSS_WS_WAITING_FOR_THAW = 3,
    VSS_WS_WAITING_FOR_POST_SNAPSHOT = 4,
    VSS_WS_WAITING_FOR_BACKUP_COMPLETE = 5,
    VSS_WS_FAILED_AT_IDENTIFY = 6,
    VSS_WS_FAILED_AT_PREPARE_BACKUP = 7,
    VSS_WS_FAILED_AT_PREPARE_SNAPSHOT = 8,
    VSS_WS_FAILED_AT_FREEZE = 9,
    VSS_WS_FAILED_AT_THAW = 10,
    VSS_WS_FAILED_AT_POST_SNAPSHOT = 11,
    VSS_WS_FAILED_AT_BACKUP_COMPLETE = 12,
    VSS_WS_FAILED_AT_PRE_RESTORE = 13,
    VSS_WS_FAILED_AT_POST_RESTORE = 14,
    VSS_WS_FAILED_AT_BACKUPSHUTDOWN = 15,
    VSS_WS_COUNT = 16,
};

enum VSS_USAGE_TYPE {
    VSS_UT_UNDEFINED = 0,
    VSS_UT_BOOTABLESYSTEMSTATE = 1,
    VSS_UT_SYSTEMSERVICE = 2,
    VSS_UT_USERDATA = 3,
    VSS_UT_OTHER = 4,
};

enum VSS_SOURCE_TYPE {
    VSS_ST_UNDEFINED = 0,
    VSS_ST_TRANSACTEDDB = 1,
    VSS_ST_NONTRANSACTEDDB = 2,
    VSS_ST_OTHER = 3,
};

enum VSS_COMPONENT_TYPE {
    VSS_CT_UNDEFINED = 0,
    VSS_CT_DATABASE = 1,
    VSS_CT_FILEGROUP = 2,
};

enum VSS_FILE_RESTORE_STATUS {
    VSS_RS_UNDEFINED = 0,
    VSS_RS_NONE = 1,
    VSS_RS_ALL = 2,
    VSS_RS_FAILED = 3,
};

enum VSS_OBJECT_TYPE {
    VSS_OBJECT_UNKNOWN = 0,
    VSS_OBJECT_NONE = 1,
    VSS_OBJECT_SNAPSHOT_SET = 2,
    VSS_OBJECT_SNAPSHOT = 3,
    VSS_OBJECT_PROVIDER = 4,
    VSS_OBJECT_TYPE_COUNT = 5,
};

enum VSS_PROVIDER_TYPE {
    VSS_PROV_UNKNOWN = 0,
    VSS_PROV_SYSTEM = 1,
    VSS_PROV_SOFTWARE = 2,
    VSS_PROV_HARDWARE = 3,
    VSS_PROV_FILESHARE = 4,
};

// The contexts of SetContext; VSS_CTX_ALL takes the snapshots and providers of
// every context.
constexpr LONG VSS_CTX_BACKUP = 0;
constexpr LONG VSS_CTX_ALL = static_cast<LONG>(0xffffffff);

// What a provider tells of itself. The two texts are the caller's, freed with
// CoTaskMemFree.
struct VSS_PROVIDER_PROP {
    VSS_ID m_ProviderId;
    VSS_PWSZ m_pwszProviderName;
    VSS_PROVIDER_TYPE m_eProviderType;
    VSS_PWSZ m_pwszProviderVersion;
    VSS_ID m_ProviderVersionId;
    CLSID m_ClassId;
};

// One object of a query; only providers are listed here.
union VSS_OBJECT_UNION {
    VSS_PROVIDER_PROP Prov;
};

struct VSS_OBJECT_PROP {
    VSS_OBJECT_TYPE Type;
    VSS_OBJECT_UNION Obj;
};

// What a component of a writer's metadata tells of itself.
struct VSS_COMPONENTINFO {
    VSS_COMPONENT_TYPE type;
    BSTR bstrLogicalPath;  // null for none
    BSTR bstrComponentName;
    BSTR bstrCaption;
    BYTE* pbIcon;
    UINT cbIcon;
    bool bRestoreMetadata;
    bool bNotifyOnBackupComplete;
    bool bSelectable;
    bool bSelectableForRestore;
    DWORD dwComponentFlags;
    UINT cFileCount;
    UINT cDatabases;
    UINT cLogFiles;
    UINT cDependencies;
};
using PVSSCOMPONENTINFO = const VSS_COMPONENTINFO*;

// {AE1C7110-2F60-11d3-8A39-00C04F72D8E3}
inline constexpr IID IID_IVssEnumObject = {
    0xAE1C7110, 0x2F60, 0x11d3, {0x8A, 0x39, 0x00, 0xC0, 0x4F, 0x72, 0xD8, 0xE3}};
// {507C37B4-CF5B-4e95-B0AF-14EB9767467E}
inline constexpr IID IID_IVssAsync = {0x507C37B4, 0xCF5B, 0x4e95, {0xB0, 0xAF, 0x14, 0xEB, 0x97, 0x67, 0x46, 0x7E}};
// {665c1d5f-c218-414d-a05d-7fef5f9d5c86}
inline constexpr IID IID_IVssBackupComponents = {
    0x665c1d5f, 0xc218, 0x414d, {0xa0, 0x5d, 0x7f, 0xef, 0x5f, 0x9d, 0x5c, 0x86}};
// {F434C2FD-B553-4961-A9F9-A8E90B673E53}
inline constexpr IID IID_IVssBackupComponentsEx4 = {
    0xF434C2FD, 0xB553, 0x4961, {0xA9, 0xF9, 0xA8, 0xE9, 0x0B, 0x67, 0x3E, 0x53}};
// {902fcf7f-b7fd-42f8-81f1-b2e400b1e5bd}
inline constexpr IID IID_IVssExamineWriterMetadata = {
    0x902fcf7f, 0xb7fd, 0x42f8, {0x81, 0xf1, 0xb2, 0xe4, 0x00, 0xb1, 0xe5, 0xbd}};
// {156C8B5E-F131-4BD7-9C97-D1923BE7E1FA}
inline constexpr IID IID_IVssWMComponent = {
    0x156C8B5E, 0xF131, 0x4BD7, {0x9C, 0x97, 0xD1, 0x92, 0x3B, 0xE7, 0xE1, 0xFA}};

// An asynchronous operation. QueryStatus gives VSS_S_ASYNC_PENDING,
// VSS_S_ASYNC_FINISHED, VSS_S_ASYNC_CANCELLED or the operation's error code in
// *status; Cancel asks it to stop.
struct IVssAsync : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Cancel() = 0;
    virtual HRESULT STDMETHODCALLTYPE Wait(DWORD milliseconds) = 0;
    virtual HRESULT STDMETHODCALLTYPE QueryStatus(HRESULT* status, INT* reserved) = 0;

protected:
    ~IVssAsync() = default;
};

// The objects of a query, in order. Next gives up to `count` of them and
// their number in *fetched (which may be null only when count is 1): S_OK
// when all came, S_FALSE at the end.
struct IVssEnumObject : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Next(ULONG count, VSS_OBJECT_PROP* objects, ULONG* fetched) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reset() = 0;

protected:
    ~IVssEnumObject() = default;
};

// One component of a writer's metadata.
struct IVssWMComponent : IUnknown {
    // The info is the caller's until FreeComponentInfo.
    virtual HRESULT STDMETHODCALLTYPE GetComponentInfo(PVSSCOMPONENTINFO* info) = 0;
    virtual HRESULT STDMETHODCALLTYPE FreeComponentInfo(PVSSCOMPONENTINFO info) = 0;

protected:
    ~IVssWMComponent() = default;
};

// One writer's metadata document.
struct IVssExamineWriterMetadata : IUnknown {
    // The name is the caller's BSTR (null when the writer has none).
    virtual HRESULT STDMETHODCALLTYPE GetIdentity(VSS_ID* instanceId, VSS_ID* writerId, BSTR* writerName,
                                                  VSS_USAGE_TYPE* usage, VSS_SOURCE_TYPE* source) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetFileCounts(UINT* includeFiles, UINT* excludeFiles, UINT* components) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetComponent(UINT index, IVssWMComponent** component) = 0;
    // The document as the caller's BSTR.
    virtual HRESULT STDMETHODCALLTYPE SaveAsXML(BSTR* xml) = 0;

protected:
    ~IVssExamineWriterMetadata() = default;
};

struct IVssBackupComponents : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetWriterComponentsCount(UINT* components) = 0;
    virtual HRESULT STDMETHODCALLTYPE InitializeForBackup(BSTR xml) = 0;
    virtual HRESULT STDMETHODCALLTYPE InitializeForRestore(BSTR xml) = 0;
    virtual HRESULT STDMETHODCALLTYPE GatherWriterMetadata(IVssAsync** async) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetWriterMetadataCount(UINT* writers) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetWriterMetadata(UINT index, VSS_ID* instanceId,
                                                        IVssExamineWriterMetadata** metadata) = 0;
    virtual HRESULT STDMETHODCALLTYPE FreeWriterMetadata() = 0;
    virtual HRESULT STDMETHODCALLTYPE AbortBackup() = 0;
    virtual HRESULT STDMETHODCALLTYPE GatherWriterStatus(IVssAsync** async) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetWriterStatusCount(UINT* writers) = 0;
    virtual HRESULT STDMETHODCALLTYPE FreeWriterStatus() = 0;
    virtual HRESULT STDMETHODCALLTYPE GetWriterStatus(UINT index, VSS_ID* instanceId, VSS_ID* writerId,
                                                      BSTR* writerName, VSS_WRITER_STATE* state, HRESULT* failure) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetSelectedForRestore(VSS_ID writerId, VSS_COMPONENT_TYPE type,
                                                            LPCWSTR logicalPath, LPCWSTR componentName,
                                                            bool selected) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetFileRestoreStatus(VSS_ID writerId, VSS_COMPONENT_TYPE type,
                                                           LPCWSTR logicalPath, LPCWSTR componentName,
                                                           VSS_FILE_RESTORE_STATUS status) = 0;
    virtual HRESULT STDMETHODCALLTYPE AddNewTarget(VSS_ID writerId, VSS_COMPONENT_TYPE type, LPCWSTR logicalPath,
                                                   LPCWSTR componentName, LPCWSTR path, LPCWSTR fileName,
                                                   bool recursive, LPCWSTR alternatePath) = 0;
    virtual HRESULT STDMETHODCALLTYPE EnableWriterClasses(const VSS_ID* classIds, UINT count) = 0;
    virtual HRESULT STDMETHODCALLTYPE PreRestore(IVssAsync** async) = 0;
    virtual HRESULT STDMETHODCALLTYPE PostRestore(IVssAsync** async) = 0;
    virtual HRESULT STDMETHODCALLTYPE IsVolumeSupported(VSS_ID providerId, VSS_PWSZ volumeName,
                                                        BOOL* supportedByThisProvider) = 0;
    // After InitializeForBackup (VSS_E_BAD_STATE before); VSS_CTX_BACKUP,
    // VSS_CTX_ALL or another context's bits.
    virtual HRESULT STDMETHODCALLTYPE SetContext(LONG context) = 0;
    // The installed providers, for no object id (GUID_NULL), VSS_OBJECT_NONE
    // and VSS_OBJECT_PROVIDER; other queries E_INVALIDARG. After
    // InitializeForBackup (VSS_E_BAD_STATE before).
    virtual HRESULT STDMETHODCALLTYPE Query(VSS_ID queriedObjectId, VSS_OBJECT_TYPE queriedObjectType,
                                            VSS_OBJECT_TYPE returnedObjectsType, IVssEnumObject** enumObject) = 0;

protected:
    ~IVssBackupComponents() = default;
};

// The backup components of a host that offers share root paths.
struct IVssBackupComponentsEx4 : IVssBackupComponents {
    // Both paths are the caller's, freed with CoTaskMemFree. A path that lies
    // on no share or drive gives E_INVALIDARG.
    virtual HRESULT STDMETHODCALLTYPE GetRootAndLogicalPrefixPaths(VSS_PWSZ filePath, VSS_PWSZ* rootPath,
                                                                   VSS_PWSZ* logicalPrefix,
                                                                   BOOL normalizeFqdnForRootPath) = 0;

protected:
    ~IVssBackupComponentsEx4() = default;
};

// New backup components of the host. E_ACCESSDENIED when the host refuses
// them (an injected failure), E_POINTER for a null out pointer.
HRESULT CreateVssBackupComponentsInternal(IVssBackupComponents** components);
inline HRESULT CreateVssBackupComponents(IVssBackupComponents** components) {
    return CreateVssBackupComponentsInternal(components);
}

// A writer's metadata read from its document. VSS_E_INVALID_XML_DOCUMENT for a
// text that is no metadata document.
HRESULT CreateVssExamineWriterMetadataInternal(BSTR xml, IVssExamineWriterMetadata** metadata);
inline HRESULT CreateVssExamineWriterMetadata(BSTR xml, IVssExamineWriterMetadata** metadata) {
    return CreateVssExamineWriterMetadataInternal(xml, metadata);
}
