#include "KorvoViDuzavivededSvc/VssRestore/Restore/restore_handler.h"

#include <algorithm>
#include <cstring>

#include <boost/make_shared.hpp>

#include <aclapi.h>

#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/format.h"
#include "Basekit/runtime/guid.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/win/fs/fs_queries.h"
#include "Basekit/win/paths/paths.h"
#include "Basekit/win/security/sid.h"
#include "Basekit/xml/xml_holder.h"
#include "KorvoViDuzavivededSvc/VssRestore/Vss/writer_doc.h"

namespace {

using impl::vss::vss_exc_t;

logging::log_section_t& Log() { return logging::hvl_section(); }

std::string Ansi(const std::u16string& text) { return util::WideToAnsiNoThrow(text); }

// A null pointer for an empty text, as the writer expects.
LPCWSTR OrNull(const std::u16string& text) { return text.empty() ? nullptr : text.c_str(); }

std::u16string FromBstr(BSTR text) { return text ? std::u16string(text, SysStringLen(text)) : std::u16string(); }

std::u16string Lower(std::u16string text) {
    for (auto& c : text)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    return text;
}

}  // namespace

// ---- restore request ----

boost::shared_ptr<CRestoreSpec> CRestoreSpec::Parse(const std::u16string& xml) {
    auto doc = xml::ParseDocument(util::WideToUtf8(xml));
    const xml::xml_holder_t root = xml::GetChildElement(xml::DocumentToNode(doc), "RestoreSpec");
    auto spec = boost::make_shared<CRestoreSpec>();
    util::StringToGuid(util::Utf8ToWide(xml::GetAttribute(root, "vmid")), spec->vmid);
    std::vector<xml::xml_holder_t> children;
    xml::GetChildNodes(root, children);
    for (const xml::xml_holder_t& child : children) {
        // Comments and text between the items carry no item.
        if (!child.element()) continue;
        try {
            auto item = boost::make_shared<CRestoreTgtInfo>();
            item->sourceFolder = util::Utf8ToWide(xml::GetAttribute(child, "sourceFolder"));
            item->fileSpec = util::Utf8ToWide(xml::GetAttribute(child, "fileSpec"));
            item->targetFolder = util::Utf8ToWide(xml::GetAttribute(child, "targetFolder"));
            if (!xml::QueryBoolAttribute(child, "isRecursive", item->isRecursive))
                throw exc::runtime_exc_t("Value of the XML attribute '%1' is not defined.", std::string("isRecursive"));
            spec->targets.push_back(std::move(item));
        } catch (const std::exception& e) {
            exc::rethrow_with_trace("Failed to de-serialize restore target object.", e);
        }
    }
    return spec;
}

// ---- handler ----

CRestoreHandler::CRestoreHandler() {
    try {
        const HRESULT hr = CreateVssBackupComponents(&components_);
        if (hr != S_OK) throw vss_exc_t(hr);
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to initialize restore handler.", e);
    }
}

CRestoreHandler::~CRestoreHandler() {
    vmComponent_.Release();
    metadata_.Release();
    components_.Release();
    spec_.reset();
}

void CRestoreHandler::Import(const std::u16string& backupDocument, const std::u16string& writerDocument) {
    try {
        logging::trace_t trace(Log(), "Performing import of backup documents.");
        Log().info(util::Format("Writer document: '%1'.", Ansi(writerDocument)));
        Log().info(util::Format("Backup document: '%1'.", Ansi(backupDocument)));
        try {
            logging::trace_t step(Log(), "Initializing VSS restore.");
            ATL::CComBSTR document(static_cast<int>(backupDocument.size()), backupDocument.data());
            const HRESULT hr = components_->InitializeForRestore(document);
            if (FAILED(hr)) throw vss_exc_t(hr, "Failed to initialize VSS restore.");
            step.close();
        } catch (const std::exception& e) {
            exc::rethrow_with_trace("Failed to initialize VSS restore.", e);
        }
        try {
            logging::trace_t step(Log(), "Initializing Hyper-V writer metadata.");
            ATL::CComBSTR document(static_cast<int>(writerDocument.size()), writerDocument.data());
            metadata_.Release();
            HRESULT hr = CreateVssExamineWriterMetadata(document, &metadata_);
            if (hr != S_OK) throw vss_exc_t(hr, "CreateVssExamineWriterMetadata() function call failed");
            Log().info("Writer document was loaded.");
            ATL::CComBSTR name;
            VSS_USAGE_TYPE usage = VSS_UT_UNDEFINED;
            VSS_SOURCE_TYPE source = VSS_ST_UNDEFINED;
            hr = metadata_->GetIdentity(&instanceId_, &writerId_, &name, &usage, &source);
            if (hr != S_OK) throw vss_exc_t(hr, "GetIdentity() function call failed");
            Log().info(util::Format("Writer ID: '%1'. Instance ID: '%2'.", util::GuidToString(writerId_),
                                    util::GuidToString(instanceId_)));
            step.close();
        } catch (const std::exception& e) {
            exc::rethrow_with_trace("Failed to initialize Hyper-V writer metadata.", e);
        }
        VSSUtils::EnableWriter(components_, impl::vss::kHyperVWriterId, "HyperV");
        try {
            logging::trace_t step(Log(), "Collecting Hyper-V writer metadata.");
            ATL::CComPtr<IVssAsync> async;
            const HRESULT hr = components_->GatherWriterMetadata(&async);
            if (hr != S_OK) throw vss_exc_t(hr, "GatherWriterMetadata() function call failed");
            VSSUtils::WaitForAsyncOperation(async, this);
            step.close();
        } catch (const std::exception& e) {
            exc::rethrow_with_trace("Failed to collect Hyper-V writer metadata.", e);
        }
        Log().trace("Import done.");
        trace.close();
    } catch (const std::exception& e) {
        exc::rethrow_with_trace(
            "VSS components failed to parse and import restore specification (backup/writer documents).", e);
    }
}

CRestoreHandler::SComponent CRestoreHandler::ComponentInfo(const char* failureText) {
    PVSSCOMPONENTINFO info = nullptr;
    const HRESULT hr = vmComponent_->GetComponentInfo(&info);
    if (hr != S_OK) throw vss_exc_t(hr, failureText);
    SComponent c{info->type, FromBstr(info->bstrLogicalPath), FromBstr(info->bstrComponentName)};
    vmComponent_->FreeComponentInfo(info);
    return c;
}

void CRestoreHandler::FindVmComponent() {
    if (!metadata_) throw exc::runtime_exc_t("Backup documents were not imported.");
    Log().info("Obtaining VM details from the backup document.");
    UINT includeFiles = 0;
    UINT excludeFiles = 0;
    UINT count = 0;
    HRESULT hr = metadata_->GetFileCounts(&includeFiles, &excludeFiles, &count);
    if (FAILED(hr))
        throw vss_exc_t(hr,
                        "Failed to obtain number of Hyper-V components registered in backup document: "
                        "GetFileCounts() function call failed.");
    for (UINT index = 0; index < count; ++index) {
        ATL::CComPtr<IVssWMComponent> component;
        hr = metadata_->GetComponent(index, &component);
        if (FAILED(hr))
            throw vss_exc_t(hr,
                            "Failed to retrieve writer metadata for a specific Hyper-V machine: GetComponent() "
                            "function call failed.");
        PVSSCOMPONENTINFO info = nullptr;
        hr = component->GetComponentInfo(&info);
        if (FAILED(hr))
            throw vss_exc_t(hr,
                            "Failed to obtain basic information about Hyper-V virtual machine: "
                            "GetComponentInfo() function call failed.");
        const std::u16string name = FromBstr(info->bstrComponentName);
        Log().info(util::Format("Next reference in backup document '%1'.", Ansi(name)));
        component->FreeComponentInfo(info);
        GUID id{};
        util::StringToGuid(name, id);
        if (id == spec_->vmid) {
            Log().info(util::Format("Found reference to VM '%1' in backup document.", Ansi(name)));
            vmComponent_ = component;
            return;
        }
    }
    throw exc::runtime_exc_t("There is references to VM '%1' in backup document.", util::GuidToString(spec_->vmid));
}

void CRestoreHandler::PreRestore(const std::u16string& specification) {
    try {
        logging::trace_t trace(Log(), "Causing VSS to generate PreRestore event.");
        spec_ = CRestoreSpec::Parse(specification);
        FindVmComponent();
        const SComponent vm = ComponentInfo(
            "Failed to obtain VM information: GetComponentInfo() function call failed.");
        Log().info(util::Format("Selecting VM for restore. Component name: '%1'. Logical path: '%2'.", Ansi(vm.name),
                                Ansi(vm.logicalPath)));
        HRESULT hr = components_->SetSelectedForRestore(writerId_, vm.type, OrNull(vm.logicalPath), OrNull(vm.name),
                                                        true);
        if (hr != S_OK)
            throw vss_exc_t(hr,
                            "Failed to select virtual machine for restore: SetSelectedForRestore() function call "
                            "failed.");
        try {
            logging::trace_t step(Log(), "Specifying location of restored items to Hyper-V writer.");
            for (const auto& item : spec_->targets) {
                hr = components_->AddNewTarget(writerId_, vm.type, OrNull(vm.logicalPath), OrNull(vm.name),
                                               item->sourceFolder.c_str(), item->fileSpec.c_str(), item->isRecursive,
                                               item->targetFolder.c_str());
                if (hr != S_OK)
                    throw vss_exc_t(hr,
                                    "Failed to notify Hyper-V writer that item '%1' will be restored to '%2': "
                                    "AddNewTarget() function call failed.",
                                    Ansi(vm.logicalPath), Ansi(item->targetFolder));
            }
            step.close();
        } catch (const std::exception& e) {
            exc::rethrow_with_trace("Failed to specify new location of items should be restored.", e);
        }
        ATL::CComPtr<IVssAsync> async;
        hr = components_->PreRestore(&async);
        if (FAILED(hr)) throw vss_exc_t(hr, "PreRestore failed");
        VSSUtils::WaitForAsyncOperation(async, this);
        VSSUtils::CheckWritersStatus(components_, this);
        trace.close();
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to signal VSS PreRestore event. Restore specification: '%1'.",
                                Ansi(specification), e);
    }
}

void CRestoreHandler::SetFileRestoreStatus(bool succeeded) {
    logging::trace_t trace(Log(), util::Format("Updating Hyper-V VM restore status. Is succeeded: '%1'.", succeeded));
    if (!vmComponent_) throw exc::runtime_exc_t("No virtual machine was selected for restore.");
    const SComponent vm = ComponentInfo(
        "Failed to retrieve VM references from backup document: GetComponentInfo() function call failed.");
    const HRESULT hr = components_->SetFileRestoreStatus(writerId_, vm.type, OrNull(vm.logicalPath), OrNull(vm.name),
                                                         succeeded ? VSS_RS_ALL : VSS_RS_FAILED);
    if (hr != S_OK) throw vss_exc_t(hr, "SetFileRestoreStatus() function call failed");
    trace.close();
}

void CRestoreHandler::PostRestore() {
    try {
        logging::trace_t trace(Log(), "Performing post-restore steps.");
        if (!spec_ || !vmComponent_) throw exc::runtime_exc_t("No virtual machine was selected for restore.");
        try {
            logging::trace_t step(Log(), "Performing pre-restore rights assignment.");
            GrantRightsOnItems(win::GetVmGroupDomain() + u"\\" + win::GetVmGroupAccount());
            step.close();
        } catch (const std::exception& e) {
            exc::rethrow_with_trace("Failed to update file rights on VM prior to notify VSS about finished restore.",
                                    e);
        }
        ATL::CComPtr<IVssAsync> async;
        const HRESULT hr = components_->PostRestore(&async);
        if (hr != S_OK) throw vss_exc_t(hr, "PostRestore failed");
        VSSUtils::WaitForAsyncOperation(async, this);
        VSSUtils::CheckWritersStatus(components_, this);
        try {
            logging::trace_t step(Log(), "Performing post-restore rights assignment.");
            std::u16string vm = util::GuidToWideString(spec_->vmid);
            if (!vm.empty() && vm.front() == u'{') vm.erase(0, 1);
            if (!vm.empty() && vm.back() == u'}') vm.pop_back();
            GrantRightsOnItems(win::GetVmGroupDomain() + u"\\" + vm);
            step.close();
        } catch (const std::exception& e) {
            exc::rethrow_with_trace("Failed to update file rights on VM after VSS was notified about finished restore.",
                                    e);
        }
        trace.close();
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to perform post-restore steps.", e);
    }
}

void CRestoreHandler::GrantRightsOnItems(const std::u16string& account) {
    // Every path that is to receive rights is made whole and checked before the first grant: one refused item
    // leaves every item untouched.
    enum class EStep { RootNote, Grant, GrantLogged };
    struct SStep {
        EStep kind;
        std::u16string path;
    };
    std::vector<SStep> steps;
    for (const auto& item : spec_->targets) {
        const std::u16string folder = impl::restore::FullPath(item->targetFolder);
        const std::u16string& pattern = item->fileSpec;
        impl::restore::CheckFileSpec(pattern);
        const bool wildcard = pattern.find(u'*') != std::u16string::npos;
        const bool root = folder.size() == 3 && folder[1] == u':' && folder[2] == u'\\';
        if (root)
            steps.push_back({EStep::RootNote, {}});
        else
            impl::restore::CheckNotSystemFolder(folder);
        if (!wildcard) {
            std::u16string file = impl::restore::FullPath(win::fs::AppendPath(folder, pattern));
            impl::restore::CheckNotSystemFolder(file);
            steps.push_back({root ? EStep::Grant : EStep::GrantLogged, std::move(file)});
        }
        if (!root) steps.push_back({EStep::Grant, folder});
    }
    for (const SStep& step : steps) {
        if (step.kind == EStep::RootNote) {
            Log().info("File is located on root folder.");
        } else if (step.kind == EStep::Grant) {
            impl::restore::AddAccountRights(account, step.path);
        } else {
            try {
                impl::restore::AddAccountRights(account, step.path);
            } catch (const std::exception& e) {
                Log().error("Failed to add account rights on file.", e);
            }
        }
    }
}

// ---- rights ----

namespace impl::restore {
namespace {

// The ACL's entries as (header, bytes).
struct SAce {
    BYTE type;
    BYTE flags;
    std::vector<BYTE> bytes;
};

std::vector<SAce> AcesOf(PACL acl) {
    std::vector<SAce> out;
    if (!acl) return out;
    for (DWORD i = 0; i < acl->AceCount; ++i) {
        LPVOID ace = nullptr;
        if (!GetAce(acl, i, &ace)) continue;
        ACE_HEADER header;
        std::memcpy(&header, ace, sizeof header);
        const auto* p = static_cast<const BYTE*>(ace);
        out.push_back({header.AceType, header.AceFlags, std::vector<BYTE>(p, p + header.AceSize)});
    }
    return out;
}

bool AceHasSid(const SAce& ace, PSID sid) {
    if (ace.type != ACCESS_ALLOWED_ACE_TYPE && ace.type != ACCESS_DENIED_ACE_TYPE) return false;
    const std::size_t at = offsetof(ACCESS_ALLOWED_ACE, SidStart);
    if (ace.bytes.size() <= at) return false;
    return EqualSid(const_cast<BYTE*>(ace.bytes.data() + at), sid) != FALSE;
}

// Canonical position: explicit deny, explicit allow, inherited deny, inherited allow.
int Rank(const SAce& ace) {
    const bool inherited = (ace.flags & INHERITED_ACE) != 0;
    const bool deny = ace.type == ACCESS_DENIED_ACE_TYPE;
    return (inherited ? 2 : 0) + (deny ? 0 : 1);
}

std::u16string Normalised(const std::u16string& path) {
    std::u16string out = path;
    std::replace(out.begin(), out.end(), u'/', u'\\');
    while (out.size() > 3 && out.back() == u'\\') out.pop_back();
    return Lower(out);
}

std::u16string Environment(const char16_t* name) {
    WCHAR buffer[MAX_PATH] = {};
    const DWORD n = GetEnvironmentVariableW(name, buffer, MAX_PATH);
    return n > 0 && n < MAX_PATH ? std::u16string(buffer, n) : std::u16string();
}

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

[[noreturn]] void RefuseTarget(const std::u16string& path) {
    throw exc::runtime_exc_t("Refusing to grant rights on '%1': the target folder is not a full path.", Ansi(path));
}

// Whether a full path is a drive root, or is or lies in the Windows folder or a program folder.
bool IsSystemPath(const std::u16string& full) {
    if (full.empty() || full.compare(0, 2, u"\\\\") == 0) return false;
    const std::u16string target = Normalised(full);
    if (target.size() <= 3) return true;
    std::vector<std::u16string> systemFolders;
    for (const char16_t* name : {u"SystemRoot", u"windir", u"ProgramFiles", u"ProgramFiles(x86)", u"ProgramW6432"})
        if (std::u16string value = Environment(name); !value.empty()) systemFolders.push_back(value);
    systemFolders.push_back(u"C:\\Windows");
    systemFolders.push_back(u"C:\\Program Files");
    systemFolders.push_back(u"C:\\Program Files (x86)");
    for (const std::u16string& system : systemFolders) {
        WCHAR buffer[MAX_PATH] = {};
        const DWORD length = GetFullPathNameW(system.c_str(), MAX_PATH, buffer, nullptr);
        const std::u16string s = Normalised(length > 0 && length < MAX_PATH ? std::u16string(buffer, length) : system);
        if (target == s ||
            (target.size() > s.size() && target.compare(0, s.size(), s) == 0 && target[s.size()] == u'\\'))
            return true;
    }
    return false;
}

// Where a full path leads, every link on the way followed: the drive path of the object that receives the rights,
// a network path, or the empty text when nothing can be opened there (the grant then fails as well).
std::u16string FinalPath(const std::u16string& full) {
    HANDLE file = CreateFileW(full.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return {};
    std::vector<WCHAR> buffer(MAX_PATH);
    DWORD length = 0;
    for (;;) {
        length = GetFinalPathNameByHandleW(file, buffer.data(), static_cast<DWORD>(buffer.size()),
                                           FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0 || length < buffer.size()) break;
        buffer.resize(length);
    }
    const DWORD error = length == 0 ? GetLastError() : ERROR_SUCCESS;
    CloseHandle(file);
    if (length == 0) throw exc::win_sys_exc_t("Failed to find where '%1' leads.", Ansi(full), error);
    std::u16string final(buffer.data(), length);
    if (final.compare(0, 8, u"\\\\?\\UNC\\") == 0) return u"\\" + final.substr(7);
    if (final.compare(0, 4, u"\\\\?\\") == 0) final.erase(0, 4);
    return final;
}

// Every name of a file with more than one (its hard links) must lie outside the system folders: the rights go to
// the one file whichever name they are granted through. A file whose names cannot all be found is refused.
void CheckEveryNameOf(const std::u16string& final, const std::u16string& path) {
    if (final.size() < 3 || final[1] != u':') return;  // nothing there (the grant fails), or a share
    HANDLE file = CreateFileW(final.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    BY_HANDLE_FILE_INFORMATION information{};
    const BOOL known = GetFileInformationByHandle(file, &information);
    const DWORD error = known ? ERROR_SUCCESS : GetLastError();
    CloseHandle(file);
    if (!known) throw exc::win_sys_exc_t("Failed to find the names of '%1'.", Ansi(final), error);
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || information.nNumberOfLinks <= 1) return;
    const auto refuseUnknown = [&] {
        throw exc::runtime_exc_t("Refusing to grant rights on '%1': not every name of the file can be found.",
                                 Ansi(path));
    };
    std::vector<WCHAR> name(MAX_PATH);
    DWORD length = static_cast<DWORD>(name.size());
    HANDLE search = FindFirstFileNameW(final.c_str(), 0, &length, name.data());
    if (search == INVALID_HANDLE_VALUE && GetLastError() == ERROR_MORE_DATA) {
        name.resize(length);
        search = FindFirstFileNameW(final.c_str(), 0, &length, name.data());
    }
    if (search == INVALID_HANDLE_VALUE) refuseUnknown();
    const std::u16string drive = final.substr(0, 2);
    std::vector<std::u16string> names;
    for (;;) {
        names.push_back(drive + name.data());
        length = static_cast<DWORD>(name.size());
        if (FindNextFileNameW(search, &length, name.data())) continue;
        if (GetLastError() == ERROR_MORE_DATA) {
            name.resize(length);
            if (FindNextFileNameW(search, &length, name.data())) continue;
        }
        break;
    }
    const DWORD ended = GetLastError();
    FindClose(search);
    for (const std::u16string& other : names)
        if (IsSystemPath(other))
            throw exc::runtime_exc_t("Refusing to grant rights on '%1': the file is also '%2' in a system folder.",
                                     Ansi(path), Ansi(other));
    if (ended != ERROR_HANDLE_EOF || names.size() != information.nNumberOfLinks) refuseUnknown();
}

}  // namespace

std::u16string FullPath(const std::u16string& path) {
    const bool drive = path.size() >= 3 &&
                       ((path[0] >= u'A' && path[0] <= u'Z') || (path[0] >= u'a' && path[0] <= u'z')) &&
                       path[1] == u':' && IsSeparator(path[2]);
    const bool network = path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1]);
    if ((!drive && !network) || path.find(u'\0') != std::u16string::npos) RefuseTarget(path);
    std::vector<WCHAR> buffer(MAX_PATH);
    std::u16string full;
    for (;;) {
        const DWORD length = GetFullPathNameW(path.c_str(), static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
        if (length == 0) RefuseTarget(path);
        if (length < buffer.size()) {
            full.assign(buffer.data(), length);
            break;
        }
        buffer.resize(length);
    }
    while (full.size() > 3 && IsSeparator(full.back())) full.pop_back();
    // A path that still begins with a separator must be one that the grant skips, as written.
    if (!full.empty() && IsSeparator(full[0]) && full.compare(0, 2, u"\\\\") != 0) RefuseTarget(path);
    return full;
}

void CheckFileSpec(const std::u16string& fileSpec) {
    const bool bad = fileSpec.empty() || fileSpec == u"." || fileSpec == u".." ||
                     std::any_of(fileSpec.begin(), fileSpec.end(),
                                 [](char16_t c) { return c < 0x20 || c == u':' || IsSeparator(c); });
    if (bad)
        throw exc::runtime_exc_t("Refusing to grant rights on '%1': the file spec is not a file name or pattern.",
                                 Ansi(fileSpec));
}

void CheckNotSystemFolder(const std::u16string& path) {
    if (path.compare(0, 2, u"\\\\") == 0) return;  // shares and "\\?\" are skipped
    const std::u16string full = FullPath(path);
    const std::u16string final = FinalPath(full);
    if (IsSystemPath(full) || IsSystemPath(final))
        throw exc::runtime_exc_t("Refusing to grant rights on system folder '%1'.", Ansi(path));
    CheckEveryNameOf(final, path);
}

void AddAccountRights(const std::u16string& account, const std::u16string& path) {
    logging::trace_t trace(Log(), util::Format("Adding account '%1' to '%2'.", Ansi(account), Ansi(path)));
    try {
        std::vector<BYTE> sid(SECURITY_MAX_SID_SIZE);
        DWORD sidSize = static_cast<DWORD>(sid.size());
        WCHAR domain[256] = {};
        DWORD domainSize = 256;
        SID_NAME_USE use{};
        if (!LookupAccountNameW(nullptr, account.c_str(), sid.data(), &sidSize, domain, &domainSize, &use))
            throw exc::win_sys_exc_t("Failed to lookup account", GetLastError());

        logging::trace_t update(Log(), util::Format("Updating '%1' file permission.", Ansi(path)));
        if (path.size() >= 2 && path[0] == u'\\' && path[1] == u'\\') {
            Log().info(util::Format("Skipping file. File '%1' is located on SMB share.", Ansi(path)));
            update.close();
            trace.close();
            return;
        }
        if (!win::fs::FileExistsChecked(path)) throw exc::runtime_exc_t("File '%1' was not found.", Ansi(path));

        // The SACL is read too: that needs SeSecurityPrivilege on an impersonation token of our own.
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        DWORD readError = ERROR_SUCCESS;
        {
            if (!ImpersonateSelf(SecurityImpersonation))
                throw exc::win_sys_exc_t("Failed to get Security Descriptor for file '%1'.", Ansi(path),
                                         GetLastError());
            HANDLE token = nullptr;
            bool enabled = false;
            TOKEN_PRIVILEGES previous{};
            DWORD previousSize = sizeof previous;
            if (OpenThreadToken(GetCurrentThread(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, TRUE, &token)) {
                TOKEN_PRIVILEGES wanted{};
                wanted.PrivilegeCount = 1;
                wanted.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
                if (LookupPrivilegeValueW(nullptr, u"SeSecurityPrivilege", &wanted.Privileges[0].Luid) &&
                    AdjustTokenPrivileges(token, FALSE, &wanted, sizeof previous, &previous, &previousSize))
                    enabled = GetLastError() == ERROR_SUCCESS;
            }
            readError = enabled ? GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                                                        OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                                            DACL_SECURITY_INFORMATION | SACL_SECURITY_INFORMATION,
                                                        nullptr, nullptr, nullptr, nullptr, &descriptor)
                                : ERROR_PRIVILEGE_NOT_HELD;
            if (token) {
                if (enabled) AdjustTokenPrivileges(token, FALSE, &previous, 0, nullptr, nullptr);
                CloseHandle(token);
            }
            RevertToSelf();
        }
        if (readError != ERROR_SUCCESS)
            throw exc::win_sys_exc_t("Failed to get Security Descriptor for file '%1'.", Ansi(path), readError);
        struct FreeDescriptor {
            PSECURITY_DESCRIPTOR d;
            ~FreeDescriptor() { LocalFree(d); }
        } freeDescriptor{descriptor};

        BOOL present = FALSE;
        BOOL defaulted = FALSE;
        PACL dacl = nullptr;
        if (!descriptor || !GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted))
            throw exc::win_sys_exc_t("Failed to get ACL for file '%1'.", Ansi(path), GetLastError());

        std::vector<SAce> aces;
        for (SAce& ace : AcesOf(present ? dacl : nullptr))
            if (!AceHasSid(ace, sid.data())) aces.push_back(std::move(ace));
        {
            std::vector<BYTE> one(sizeof(ACL) + offsetof(ACCESS_ALLOWED_ACE, SidStart) + GetLengthSid(sid.data()) + 4);
            auto* acl = reinterpret_cast<PACL>(one.data());
            if (!InitializeAcl(acl, static_cast<DWORD>(one.size()), ACL_REVISION) ||
                !AddAccessAllowedAceEx(acl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, GENERIC_ALL,
                                       sid.data()))
                throw exc::win_sys_exc_t("Failed to add entry to ACL for file '%1'.", Ansi(path), GetLastError());
            aces.push_back(AcesOf(acl).front());
        }
        std::stable_sort(aces.begin(), aces.end(), [](const SAce& a, const SAce& b) { return Rank(a) < Rank(b); });

        std::size_t size = sizeof(ACL);
        for (const SAce& ace : aces) size += ace.bytes.size();
        std::vector<BYTE> block((size + 3) / 4 * 4);
        auto* acl = reinterpret_cast<PACL>(block.data());
        if (!InitializeAcl(acl, static_cast<DWORD>(block.size()), ACL_REVISION))
            throw exc::win_sys_exc_t("Failed to %1 account '%2' to the VM security descriptor.", "add", Ansi(account),
                                     HRESULT_FROM_WIN32(GetLastError()));
        for (SAce& ace : aces)
            if (!AddAce(acl, ACL_REVISION, MAXDWORD, ace.bytes.data(), static_cast<DWORD>(ace.bytes.size())))
                throw exc::win_sys_exc_t("Failed to %1 account '%2' to the VM security descriptor.", "add",
                                         Ansi(account), HRESULT_FROM_WIN32(GetLastError()));

        std::u16string writable = path;
        const DWORD stored = SetNamedSecurityInfoW(writable.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                                   nullptr, acl, nullptr);
        if (stored != ERROR_SUCCESS)
            throw exc::win_sys_exc_t("Failed to update Security Descriptor for file '%1'.", Ansi(path), stored);
        update.close();
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to add account '%1' to the VM security descriptor.", Ansi(account), e);
    }
    trace.close();
}

}  // namespace impl::restore
