#include "Pal/vss/vss.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "HostSim/vss/state.h"
#include "Pal/base/rpcuuid.h"
#include "Pal/com/apartment.h"
#include "Pal/com/comobject.h"
#include "Pal/textcodec/textcodec.h"
#include "Pal/volumes/volumes.h"

namespace {

namespace sim = hostsim::vss;

std::string GuidText(const GUID& g) {
    char text[40];
    std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

// A GUID text with or without braces; a zero GUID for anything else.
GUID ParseGuid(std::string text) {
    GUID g{};
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
    std::u16string wide(text.begin(), text.end());
    if (UuidFromStringW(reinterpret_cast<RPC_WSTR>(wide.data()), &g) != 0) g = GUID{};
    return g;
}

std::string Utf8(LPCWSTR text) {
    if (!text) return "<null>";
    return pal::textcodec::Utf16ToUtf8(text, pal::textcodec::BadInput::Replace).text;
}

BSTR Bstr(const std::string& utf8) {
    const std::u16string wide = pal::textcodec::Utf8ToUtf16(utf8, pal::textcodec::BadInput::Replace).text;
    return SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
}

LPWSTR TaskText(const std::u16string& text) {
    auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(WCHAR)));
    if (!out) return nullptr;
    std::copy(text.begin(), text.end(), out);
    out[text.size()] = 0;
    return out;
}

bool SameText(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// ---- asynchronous operations ----

class AsyncOperation final : public pal::ComObject<pal::ComInterface<IVssAsync, IID_IVssAsync>> {
public:
    explicit AsyncOperation(sim::AsyncScript script) : script_(std::move(script)) {}

    HRESULT STDMETHODCALLTYPE Cancel() override {
        sim::State state;
        if (HRESULT hr = sim::Enter("Cancel", {script_.operation}, state)) return hr;
        cancelled_ = true;
        return script_.cancelResult;
    }

    HRESULT STDMETHODCALLTYPE Wait(DWORD) override {
        for (;;) {
            HRESULT status = 0;
            if (HRESULT hr = QueryStatus(&status, nullptr); hr != S_OK) return hr;
            if (status != VSS_S_ASYNC_PENDING) return S_OK;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    HRESULT STDMETHODCALLTYPE QueryStatus(HRESULT* status, INT*) override {
        sim::State state;
        if (HRESULT hr = sim::Enter("QueryStatus", {script_.operation}, state)) return hr;
        if (script_.delayMs) std::this_thread::sleep_for(std::chrono::milliseconds(script_.delayMs));
        if (script_.queryResult) return script_.queryResult;
        if (!status) return E_POINTER;
        if (cancelled_) {
            *status = VSS_S_ASYNC_CANCELLED;
        } else if (script_.pendingPolls == 0xFFFFFFFF || polls_ < script_.pendingPolls) {
            ++polls_;
            *status = VSS_S_ASYNC_PENDING;
        } else {
            *status = script_.outcome;
        }
        return S_OK;
    }

private:
    sim::AsyncScript script_;
    std::atomic<std::uint32_t> polls_{0};
    std::atomic<bool> cancelled_{false};
};

HRESULT StartOperation(const std::string& operation, IVssAsync** async) {
    *async = new AsyncOperation(sim::TakeScript(operation));
    return S_OK;
}

// ---- queries ----

// The providers the host had when the query ran.
class ProviderEnum final : public pal::ComObject<pal::ComInterface<IVssEnumObject, IID_IVssEnumObject>> {
public:
    explicit ProviderEnum(std::vector<sim::ProviderAnswer> providers) : providers_(std::move(providers)) {}

    HRESULT STDMETHODCALLTYPE Next(ULONG count, VSS_OBJECT_PROP* objects, ULONG* fetched) override {
        sim::State state;
        if (HRESULT hr = sim::Enter("Next", {std::to_string(count)}, state)) return hr;
        if (!objects || (!fetched && count != 1)) return E_POINTER;
        ULONG given = 0;
        for (; given < count && next_ < providers_.size(); ++given, ++next_) {
            const sim::ProviderAnswer& p = providers_[next_];
            VSS_OBJECT_PROP& o = objects[given];
            o = VSS_OBJECT_PROP{};
            o.Type = VSS_OBJECT_PROVIDER;
            o.Obj.Prov.m_ProviderId = ParseGuid(p.provider);
            o.Obj.Prov.m_eProviderType = static_cast<VSS_PROVIDER_TYPE>(p.type);
            o.Obj.Prov.m_ProviderVersionId = ParseGuid(p.versionId);
            o.Obj.Prov.m_pwszProviderName = TaskText(Wide(p.name));
            o.Obj.Prov.m_pwszProviderVersion = TaskText(Wide(p.version));
            if (!o.Obj.Prov.m_pwszProviderName || !o.Obj.Prov.m_pwszProviderVersion) {
                CoTaskMemFree(o.Obj.Prov.m_pwszProviderName);
                CoTaskMemFree(o.Obj.Prov.m_pwszProviderVersion);
                o = VSS_OBJECT_PROP{};
                break;
            }
        }
        if (fetched) *fetched = given;
        if (given < count && next_ < providers_.size()) return E_OUTOFMEMORY;
        return given == count ? S_OK : S_FALSE;
    }

    HRESULT STDMETHODCALLTYPE Reset() override {
        next_ = 0;
        return S_OK;
    }

private:
    static std::u16string Wide(const std::string& utf8) {
        return pal::textcodec::Utf8ToUtf16(utf8, pal::textcodec::BadInput::Replace).text;
    }

    std::vector<sim::ProviderAnswer> providers_;
    std::size_t next_ = 0;
};

// ---- writer metadata ----

class WriterComponent final : public pal::ComObject<pal::ComInterface<IVssWMComponent, IID_IVssWMComponent>> {
public:
    explicit WriterComponent(sim::Component component) : component_(std::move(component)) {}

    HRESULT STDMETHODCALLTYPE GetComponentInfo(PVSSCOMPONENTINFO* info) override {
        sim::State state;
        if (HRESULT hr = sim::Enter("GetComponentInfo", {component_.name}, state)) return hr;
        if (!info) return E_POINTER;
        auto* made = new VSS_COMPONENTINFO{};
        made->type = static_cast<VSS_COMPONENT_TYPE>(component_.type);
        made->bstrLogicalPath = component_.logicalPath.empty() ? nullptr : Bstr(component_.logicalPath);
        made->bstrComponentName = Bstr(component_.name);
        made->bstrCaption = component_.caption.empty() ? nullptr : Bstr(component_.caption);
        made->bSelectable = true;
        made->bSelectableForRestore = true;
        *info = made;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE FreeComponentInfo(PVSSCOMPONENTINFO info) override {
        if (!info) return S_OK;
        SysFreeString(info->bstrLogicalPath);
        SysFreeString(info->bstrComponentName);
        SysFreeString(info->bstrCaption);
        delete info;
        return S_OK;
    }

private:
    sim::Component component_;
};

class WriterMetadata final
    : public pal::ComObject<pal::ComInterface<IVssExamineWriterMetadata, IID_IVssExamineWriterMetadata>> {
public:
    explicit WriterMetadata(sim::Writer writer) : writer_(std::move(writer)) {}

    HRESULT STDMETHODCALLTYPE GetIdentity(VSS_ID* instanceId, VSS_ID* writerId, BSTR* writerName, VSS_USAGE_TYPE* usage,
                                          VSS_SOURCE_TYPE* source) override {
        sim::State state;
        if (HRESULT hr = sim::Enter("GetIdentity", {writer_.classId}, state)) return hr;
        if (writer_.identityResult) return writer_.identityResult;
        if (!instanceId || !writerId || !writerName || !usage || !source) return E_POINTER;
        *instanceId = ParseGuid(sim::InstanceIdOf(writer_));
        *writerId = ParseGuid(writer_.classId);
        *writerName = writer_.name ? Bstr(*writer_.name) : nullptr;
        *usage = static_cast<VSS_USAGE_TYPE>(writer_.usage);
        *source = static_cast<VSS_SOURCE_TYPE>(writer_.source);
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetFileCounts(UINT* includeFiles, UINT* excludeFiles, UINT* components) override {
        sim::State state;
        if (HRESULT hr = sim::Enter("GetFileCounts", {writer_.classId}, state)) return hr;
        if (!includeFiles || !excludeFiles || !components) return E_POINTER;
        *includeFiles = 0;
        *excludeFiles = 0;
        *components = static_cast<UINT>(writer_.components.size());
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetComponent(UINT index, IVssWMComponent** component) override {
        sim::State state;
        if (HRESULT hr = sim::Enter("GetComponent", {writer_.classId, std::to_string(index)}, state)) return hr;
        if (!component) return E_POINTER;
        if (index >= writer_.components.size()) return E_INVALIDARG;
        *component = new WriterComponent(writer_.components[index]);
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE SaveAsXML(BSTR* xml) override {
        sim::State state;
        if (HRESULT hr = sim::Enter("SaveAsXML", {writer_.classId}, state)) return hr;
        if (writer_.saveResult) return writer_.saveResult;
        if (!xml) return E_POINTER;
        *xml = Bstr(sim::WriterDocument(writer_));
        return S_OK;
    }

private:
    sim::Writer writer_;
};

// ---- backup components ----

// The extended interface is offered when the host's state says so.
class BackupComponents final
    : public pal::ComObject<
          pal::ComInterface<IVssBackupComponentsEx4, IID_IVssBackupComponents, IID_IVssBackupComponentsEx4>> {
public:
    explicit BackupComponents(bool extended) : extended_(extended) {}

    HRESULT STDMETHODCALLTYPE GetWriterComponentsCount(UINT* components) override {
        if (!components) return E_POINTER;
        *components = 0;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE InitializeForBackup(BSTR xml) override {
        sim::State state;
        if (HRESULT hr = sim::Enter("InitializeForBackup", {Utf8(xml)}, state)) return hr;
        if (initialized_) return VSS_E_BAD_STATE;
        initialized_ = true;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE InitializeForRestore(BSTR xml) override {
        sim::State state;
        if (HRESULT hr = sim::Enter("InitializeForRestore", {Utf8(xml)}, state)) return hr;
        if (!xml) return E_INVALIDARG;
        if (initialized_) return VSS_E_BAD_STATE;
        initialized_ = true;
        restore_ = true;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GatherWriterMetadata(IVssAsync** async) override {
        sim::State state;
        if (HRESULT hr = sim::Enter("GatherWriterMetadata", {}, state)) return hr;
        if (!async) return E_POINTER;
        if (!initialized_) return VSS_E_BAD_STATE;
        metadata_.clear();
        for (const sim::Writer& w : state.writers)
            if (w.reportsMetadata && Enabled(w)) metadata_.push_back(w);
        return StartOperation("GatherWriterMetadata", async);
    }

    HRESULT STDMETHODCALLTYPE GetWriterMetadataCount(UINT* writers) override {
        sim::State state;
        if (HRESULT hr = sim::Enter("GetWriterMetadataCount", {}, state)) return hr;
        if (!writers) return E_POINTER;
        *writers = static_cast<UINT>(metadata_.size());
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetWriterMetadata(UINT index, VSS_ID* instanceId,
                                                IVssExamineWriterMetadata** metadata) override {
        sim::State state;
        if (HRESULT hr = sim::Enter("GetWriterMetadata", {std::to_string(index)}, state)) return hr;
        if (!instanceId || !metadata) return E_POINTER;
        if (index >= metadata_.size()) return VSS_E_OBJECT_NOT_FOUND;
        *instanceId = ParseGuid(sim::InstanceIdOf(metadata_[index]));
        *metadata = new WriterMetadata(metadata_[index]);
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE FreeWriterMetadata() override {
        metadata_.clear();
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE AbortBackup() override {
        sim::State state;
        if (HRESULT hr = sim::Enter("AbortBackup", {}, state)) return hr;
        if (!initialized_ || restore_) return VSS_E_BAD_STATE;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GatherWriterStatus(IVssAsync** async) override {
        sim::State state;
        if (HRESULT hr = sim::Enter("GatherWriterStatus", {}, state)) return hr;
        if (!async) return E_POINTER;
        if (!initialized_) return VSS_E_BAD_STATE;
        status_.clear();
        for (const sim::Writer& w : state.writers)
            if (w.reportsStatus && Enabled(w)) status_.push_back(w);
        return StartOperation("GatherWriterStatus", async);
    }

    HRESULT STDMETHODCALLTYPE GetWriterStatusCount(UINT* writers) override {
        sim::State state;
        if (HRESULT hr = sim::Enter("GetWriterStatusCount", {}, state)) return hr;
        if (!writers) return E_POINTER;
        *writers = static_cast<UINT>(status_.size());
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE FreeWriterStatus() override {
        status_.clear();
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetWriterStatus(UINT index, VSS_ID* instanceId, VSS_ID* writerId, BSTR* writerName,
                                              VSS_WRITER_STATE* writerState, HRESULT* failure) override {
        sim::State state;
        if (HRESULT hr = sim::Enter("GetWriterStatus", {std::to_string(index)}, state)) return hr;
        if (!instanceId || !writerId || !writerName || !writerState || !failure) return E_POINTER;
        if (index >= status_.size()) return VSS_E_OBJECT_NOT_FOUND;
        const sim::Writer& w = status_[index];
        *instanceId = ParseGuid(sim::InstanceIdOf(w));
        *writerId = ParseGuid(w.classId);
        *writerName = w.name ? Bstr(*w.name) : nullptr;
        *writerState = static_cast<VSS_WRITER_STATE>(w.state);
        *failure = w.failure;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE SetSelectedForRestore(VSS_ID writerId, VSS_COMPONENT_TYPE type, LPCWSTR logicalPath,
                                                    LPCWSTR componentName, bool selected) override {
        sim::State state;
        if (HRESULT hr = sim::Enter("SetSelectedForRestore",
                                    {GuidText(writerId), std::to_string(type), Utf8(logicalPath), Utf8(componentName),
                                     selected ? "true" : "false"},
                                    state))
            return hr;
        return restore_ ? S_OK : VSS_E_BAD_STATE;
    }

    HRESULT STDMETHODCALLTYPE SetFileRestoreStatus(VSS_ID writerId, VSS_COMPONENT_TYPE type, LPCWSTR logicalPath,
                                                   LPCWSTR componentName, VSS_FILE_RESTORE_STATUS status) override {
        sim::State state;
        if (HRESULT hr = sim::Enter("SetFileRestoreStatus",
                                    {GuidText(writerId), std::to_string(type), Utf8(logicalPath), Utf8(componentName),
                                     std::to_string(status)},
                                    state))
            return hr;
        return restore_ ? S_OK : VSS_E_BAD_STATE;
    }

    HRESULT STDMETHODCALLTYPE AddNewTarget(VSS_ID writerId, VSS_COMPONENT_TYPE type, LPCWSTR logicalPath,
                                           LPCWSTR componentName, LPCWSTR path, LPCWSTR fileName, bool recursive,
                                           LPCWSTR alternatePath) override {
        sim::State state;
        if (HRESULT hr = sim::Enter("AddNewTarget",
                                    {GuidText(writerId), std::to_string(type), Utf8(logicalPath), Utf8(componentName),
                                     Utf8(path), Utf8(fileName), recursive ? "true" : "false", Utf8(alternatePath)},
                                    state))
            return hr;
        if (!path || !fileName || !alternatePath) return E_INVALIDARG;
        return restore_ ? S_OK : VSS_E_BAD_STATE;
    }

    HRESULT STDMETHODCALLTYPE EnableWriterClasses(const VSS_ID* classIds, UINT count) override {
        std::vector<std::string> ids;
        for (UINT i = 0; classIds && i < count; ++i) ids.push_back(GuidText(classIds[i]));
        sim::State state;
        if (HRESULT hr = sim::Enter("EnableWriterClasses", ids, state)) return hr;
        if (!classIds || count == 0) return E_INVALIDARG;
        if (!initialized_) return VSS_E_BAD_STATE;
        enabled_.insert(enabled_.end(), ids.begin(), ids.end());
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE PreRestore(IVssAsync** async) override {
        sim::State state;
        if (HRESULT hr = sim::Enter("PreRestore", {}, state)) return hr;
        if (!async) return E_POINTER;
        if (!restore_) return VSS_E_BAD_STATE;
        return StartOperation("PreRestore", async);
    }

    HRESULT STDMETHODCALLTYPE PostRestore(IVssAsync** async) override {
        sim::State state;
        if (HRESULT hr = sim::Enter("PostRestore", {}, state)) return hr;
        if (!async) return E_POINTER;
        if (!restore_) return VSS_E_BAD_STATE;
        return StartOperation("PostRestore", async);
    }

    HRESULT STDMETHODCALLTYPE IsVolumeSupported(VSS_ID providerId, VSS_PWSZ volumeName, BOOL* supported) override {
        const std::string provider = GuidText(providerId);
        const std::string volume = Utf8(volumeName);
        sim::State state;
        if (HRESULT hr = sim::Enter("IsVolumeSupported", {provider, volume}, state)) return hr;
        if (!volumeName || !supported) return E_INVALIDARG;
        HRESULT result = 0;
        std::int32_t answer = 0;
        if (!sim::AskProvider(provider, volume, result, answer)) return VSS_E_PROVIDER_NOT_REGISTERED;
        if (result) return result;
        *supported = answer;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE SetContext(LONG context) override {
        sim::State state;
        if (HRESULT hr = sim::Enter("SetContext", {std::to_string(context)}, state)) return hr;
        return initialized_ && !restore_ ? S_OK : VSS_E_BAD_STATE;
    }

    HRESULT STDMETHODCALLTYPE Query(VSS_ID queriedObjectId, VSS_OBJECT_TYPE queriedObjectType,
                                    VSS_OBJECT_TYPE returnedObjectsType, IVssEnumObject** enumObject) override {
        sim::State state;
        if (HRESULT hr = sim::Enter(
                "Query",
                {GuidText(queriedObjectId), std::to_string(queriedObjectType), std::to_string(returnedObjectsType)},
                state))
            return hr;
        if (!enumObject) return E_POINTER;
        *enumObject = nullptr;
        if (queriedObjectId != GUID{} || queriedObjectType != VSS_OBJECT_NONE ||
            returnedObjectsType != VSS_OBJECT_PROVIDER)
            return E_INVALIDARG;
        if (!initialized_ || restore_) return VSS_E_BAD_STATE;
        *enumObject = new ProviderEnum(state.providers);
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetRootAndLogicalPrefixPaths(VSS_PWSZ filePath, VSS_PWSZ* rootPath,
                                                           VSS_PWSZ* logicalPrefix, BOOL normalize) override {
        sim::State state;
        if (HRESULT hr = sim::Enter("GetRootAndLogicalPrefixPaths", {Utf8(filePath), normalize ? "true" : "false"},
                                    state))
            return hr;
        if (!filePath || !rootPath || !logicalPrefix) return E_INVALIDARG;
        std::u16string root;
        std::u16string prefix;
        if (!RootOf(filePath, state, normalize != FALSE, root, prefix)) return E_INVALIDARG;
        *rootPath = TaskText(root);
        *logicalPrefix = TaskText(prefix);
        if (!*rootPath || !*logicalPrefix) {
            CoTaskMemFree(*rootPath);
            CoTaskMemFree(*logicalPrefix);
            *rootPath = *logicalPrefix = nullptr;
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }

private:
    bool Offers(REFIID iid) const override { return extended_ || iid != IID_IVssBackupComponentsEx4; }

    bool Enabled(const sim::Writer& w) const {
        if (enabled_.empty()) return true;
        for (const std::string& id : enabled_)
            if (SameText(id, w.classId)) return true;
        return false;
    }

    // The root of a share path: "\\" + the server's name as the host knows it
    // (its full name) + "\" + share + "\"; the logical prefix keeps the server
    // as written (or fully named when asked to normalise). A drive path has its
    // drive as both, a path on a cluster-shared volume that volume's folder.
    static bool RootOf(std::u16string_view path, const sim::State& state, bool normalize, std::u16string& root,
                       std::u16string& prefix) {
        if (path.size() >= 3 && path[1] == u':' && (path[2] == u'\\' || path[2] == u'/')) {
            root = pal::volumes::SharedVolumeMountOf(path);
            if (root.empty()) root = std::u16string(path.substr(0, 2)) + u"\\";
            prefix = root;
            return true;
        }
        if (path.size() < 3 || path.substr(0, 2) != u"\\\\") return false;
        std::vector<std::u16string> parts;
        std::u16string part;
        for (char16_t c : path.substr(2)) {
            if (c == u'\\' || c == u'/') {
                if (!part.empty()) parts.push_back(part);
                part.clear();
            } else {
                part += c;
            }
        }
        if (!part.empty()) parts.push_back(part);
        if (parts.size() < 2 || parts[0] == u"?" || parts[0] == u".") return false;
        std::u16string server = parts[0];
        const std::string written = pal::textcodec::Utf16ToUtf8(server, pal::textcodec::BadInput::Replace).text;
        std::u16string full = server;
        for (const auto& [shortName, fullName] : state.serverNames)
            if (SameText(shortName, written))
                full = pal::textcodec::Utf8ToUtf16(fullName, pal::textcodec::BadInput::Replace).text;
        root = u"\\\\" + full + u"\\" + parts[1] + u"\\";
        prefix = u"\\\\" + (normalize ? full : server) + u"\\" + parts[1] + u"\\";
        return true;
    }

    bool extended_;
    bool initialized_ = false;
    bool restore_ = false;
    std::vector<std::string> enabled_;
    std::vector<sim::Writer> metadata_;
    std::vector<sim::Writer> status_;
};

}  // namespace

HRESULT CreateVssBackupComponentsInternal(IVssBackupComponents** components) {
    if (!components) return E_POINTER;
    *components = nullptr;
    sim::State state;
    if (HRESULT hr = sim::Enter("CreateVssBackupComponents", {}, state)) return hr;
    if (!pal::CanUseCom()) return CO_E_NOTINITIALIZED;
    *components = new BackupComponents(state.extendedInterface);
    return S_OK;
}

HRESULT CreateVssExamineWriterMetadataInternal(BSTR xml, IVssExamineWriterMetadata** metadata) {
    if (!metadata) return E_POINTER;
    *metadata = nullptr;
    sim::State state;
    if (HRESULT hr = sim::Enter("CreateVssExamineWriterMetadata", {Utf8(xml)}, state)) return hr;
    if (!xml) return E_INVALIDARG;
    const auto utf8 = pal::textcodec::Utf16ToUtf8(std::u16string_view(xml, SysStringLen(xml)),
                                                  pal::textcodec::BadInput::Refuse);
    sim::Writer writer;
    if (!utf8 || !sim::ParseWriterDocument(utf8.text, writer)) return VSS_E_INVALID_XML_DOCUMENT;
    writer.document = utf8.text;
    *metadata = new WriterMetadata(std::move(writer));
    return S_OK;
}
