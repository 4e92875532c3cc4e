// The host's SMB shares from Root\Microsoft\Windows\smb: every share with all
// its properties, the plain local and the clustered file shares, the share
// that serves an SMB path and the local folder the path reaches on the host.
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "Basekit/runtime/runtime_exc.h"
#include "Basekit/runtime/wcase.h"
#include "Basekit/win/paths/paths.h"
#include "Basekit/win/wmi/wmi_com.h"
#include "KorvoHvWmiProxy/impl/host_methods.h"
#include "KorvoHvWmiProxy/impl/vm_handler.h"

namespace wmiproxy::methods {

using namespace handler;
using impl::wmi::enumerator_object_ptr;
using impl::wmi::managment_object_ptr;
using impl::wmi::wmi_invoker_ptr;

namespace {

// One MSFT_SmbShare instance; a property the object lacks keeps its initial value.
struct SmbApiShareInfo {
    std::uint32_t AvailabilityType = 0;
    std::uint32_t CachingMode = 0;
    std::uint32_t CATimeout = 0;
    std::uint32_t ConcurrentUserLimit = 0;
    bool ContinuouslyAvailable = false;
    std::uint32_t CurrentUsers = 0;
    std::u16string Description;
    bool EncryptData = false;
    std::uint32_t FolderEnumerationMode = 0;
    std::u16string Name;
    std::u16string Path;
    bool Scoped = false;
    std::u16string ScopeName;
    std::u16string SecurityDescriptor;
    bool ShadowCopy = false;
    std::uint32_t ShareState = 0;
    std::uint32_t ShareType = 0;
    std::uint32_t SmbInstance = 0;
    bool Special = false;
    bool Temporary = false;
    std::u16string Volume;
};
using share_ptr = boost::shared_ptr<SmbApiShareInfo>;

// A file share as the share commands report it.
struct SFileShareWmiInfo {
    std::u16string name;
    std::u16string localPath;
    std::uint8_t type = 0;
    std::u16string serverName;
};
using file_share_ptr = boost::shared_ptr<SFileShareWmiInfo>;

bool Present(const managment_object_ptr& object, const char16_t* name) {
    return impl::wmi::WbemTryGetValue(object->Object(), name).vt != VT_EMPTY;
}

void Read(const managment_object_ptr& o, const char16_t* name, std::uint32_t& field) {
    if (Present(o, name)) field = o->GetUInt32(name);
}
void Read(const managment_object_ptr& o, const char16_t* name, bool& field) {
    if (Present(o, name)) field = o->GetBool(name);
}
void Read(const managment_object_ptr& o, const char16_t* name, std::u16string& field) {
    if (Present(o, name)) field = o->GetString(name);
}

share_ptr CreateSmbApiShareInfo(managment_object_ptr share) {
    auto info = boost::make_shared<SmbApiShareInfo>();
    Read(share, u"AvailabilityType", info->AvailabilityType);
    Read(share, u"CachingMode", info->CachingMode);
    Read(share, u"CATimeout", info->CATimeout);
    Read(share, u"ConcurrentUserLimit", info->ConcurrentUserLimit);
    Read(share, u"ContinuouslyAvailable", info->ContinuouslyAvailable);
    Read(share, u"CurrentUsers", info->CurrentUsers);
    Read(share, u"Description", info->Description);
    Read(share, u"EncryptData", info->EncryptData);
    Read(share, u"FolderEnumerationMode", info->FolderEnumerationMode);
    Read(share, u"Name", info->Name);
    Read(share, u"Path", info->Path);
    Read(share, u"Scoped", info->Scoped);
    Read(share, u"ScopeName", info->ScopeName);
    Read(share, u"SecurityDescriptor", info->SecurityDescriptor);
    Read(share, u"ShadowCopy", info->ShadowCopy);
    Read(share, u"ShareState", info->ShareState);
    Read(share, u"ShareType", info->ShareType);
    Read(share, u"SmbInstance", info->SmbInstance);
    Read(share, u"Special", info->Special);
    Read(share, u"Temporary", info->Temporary);
    Read(share, u"Volume", info->Volume);
    return info;
}

void WriteSmbApiShareInfo(const SmbApiShareInfo& s, std::uint64_t index, output_t& out) {
    const std::string i = std::to_string(index);
    auto number = [&](const char* prefix, std::uint32_t value) { out.AddString(prefix + i, std::to_string(value)); };
    auto flag = [&](const char* prefix, bool value) { out.AddBool(prefix + i, value); };
    auto text = [&](const char* prefix, const std::u16string& value) { out.AddWString(prefix + i, value); };
    number("availabilityType-", s.AvailabilityType);
    number("cachingMode-", s.CachingMode);
    number("cATimeout-", s.CATimeout);
    number("concurrentUserLimit-", s.ConcurrentUserLimit);
    flag("continuouslyAvailable-", s.ContinuouslyAvailable);
    number("currentUsers-", s.CurrentUsers);
    text("description-", s.Description);
    flag("encryptData-", s.EncryptData);
    number("folderEnumerationMode-", s.FolderEnumerationMode);
    text("name-", s.Name);
    text("path-", s.Path);
    flag("scoped-", s.Scoped);
    text("scopeName-", s.ScopeName);
    text("securityDescriptor-", s.SecurityDescriptor);
    flag("shadowCopy-", s.ShadowCopy);
    number("shareState-", s.ShareState);
    number("shareType-", s.ShareType);
    number("smbInstance-", s.SmbInstance);
    flag("special-", s.Special);
    flag("temporary-", s.Temporary);
    text("volume-", s.Volume);
}

std::vector<share_ptr> QueryAllSmbShares(wmi_invoker_ptr wmi) {
    std::vector<share_ptr> shares;
    enumerator_object_ptr objects = wmi->ExecQuery(u"SELECT * FROM MSFT_SmbShare");
    while (managment_object_ptr share = objects->Next()) shares.push_back(CreateSmbApiShareInfo(share));
    return shares;
}

share_ptr QuerySmbShare(wmi_invoker_ptr wmi, const std::u16string& scope, const std::u16string& name) {
    managment_object_ptr share = wmi->ExecQuery(u"SELECT * FROM MSFT_SmbShare WHERE ScopeName = " + Quoted(scope) +
                                                u" AND Name = " + Quoted(name))
                                     ->Next();
    return share ? CreateSmbApiShareInfo(share) : share_ptr();
}

bool EndsInDollar(const std::u16string& name) { return !name.empty() && name.back() == u'$'; }

file_share_ptr CreateFileShareWmiInfo(const share_ptr& share) {
    if (!share) return {};
    auto info = boost::make_shared<SFileShareWmiInfo>();
    info->name = share->Scoped ? u"\\\\" + share->ScopeName + u"\\" + share->Name : share->Name;
    info->localPath = share->Path;
    if (share->ShareType <= 3)
        info->type = static_cast<std::uint8_t>(share->ShareType + (EndsInDollar(share->Name) ? 4 : 0));
    else
        info->type = 8;
    info->serverName = share->Scoped ? share->ScopeName : std::u16string();
    return info;
}

void WriteFileShareWmiInfo(const SFileShareWmiInfo& share, std::uint64_t index, output_t& out) {
    const std::string i = std::to_string(index);
    out.AddWString("name-" + i, share.name);
    out.AddWString("localPath-" + i, share.localPath);
    out.AddString("type-" + i, std::to_string(share.type));
    out.AddWString("servername-" + i, share.serverName);
}

file_share_ptr LookupFileShare(wmi_invoker_ptr wmi, const std::u16string& path, bool clustered) {
    const SSmbPathParts parts = SplitSmbPath(path);
    // Shares that are not scoped to a cluster name have the scope "*".
    const std::u16string scope = clustered ? parts.scope : u"*";
    return CreateFileShareWmiInfo(QuerySmbShare(wmi, scope, parts.share));
}

// Whether the path names a share: "\\server\share..." or "\\?\UNC\server\share...", either separator.
bool NamesAShare(const std::u16string& path) {
    const auto separator = [&](std::size_t at) { return at < path.size() && (path[at] == u'\\' || path[at] == u'/'); };
    if (!separator(0) || !separator(1)) return false;
    const std::vector<std::u16string> components = win::fs::SplitPathComponents(path);
    return components.empty() || components.front() != u"?" ||
           (components.size() > 1 && util::ToUpperW(components[1]) == u"UNC");
}

template <class Body>
void OnSmb(const context_ptr& context, const char* file, int line, const char* function, const std::string& failure,
           Body&& body) {
    auto wmi = context->GetWmiSmb();
    Guarded(file, line, function, failure, [&] { body(wmi); });
}

// The plain file shares whose availability passes the filter.
void WriteFileShares(const wmi_invoker_ptr& wmi, bool (*keep)(std::uint32_t availability), output_t& out) {
    std::vector<file_share_ptr> kept;
    for (const share_ptr& share : QueryAllSmbShares(wmi))
        if (share && share->ShareType == 0 && keep(share->AvailabilityType))
            kept.push_back(CreateFileShareWmiInfo(share));
    out.AddString("arrayLength", std::to_string(kept.size()));
    for (std::size_t i = 0; i < kept.size(); ++i) WriteFileShareWmiInfo(*kept[i], i, out);
}

}  // namespace

SSmbPathParts SplitSmbPath(const std::u16string& smbPath) {
    const std::vector<std::u16string> components = win::fs::SplitPathComponents(smbPath);
    // "\\?\UNC\server\share": the question mark and UNC come first.
    const bool extended = !components.empty() && components.front() == u"?";
    const std::size_t server = extended ? 2 : 0;
    if (components.size() < server + 2)
        throw exc::runtime_exc_t("Failed to extract share folder from the specified path '%1'.", U8(smbPath));
    SSmbPathParts parts;
    parts.scope = components[server];
    parts.share = components[server + 1];
    parts.rest.assign(components.begin() + static_cast<std::ptrdiff_t>(server + 2), components.end());
    return parts;
}

std::u16string JoinLocalPath(const std::u16string& localPath, const std::vector<std::u16string>& rest) {
    std::u16string result = localPath;
    for (const auto& component : rest) result = win::fs::CombinePathW(result, component);
    return result;
}

void CHostWmiMethods::ShareGetAll(const input_t&, output_t& out, context_ptr context) {
    OnSmb(context, HVI_HERE, "Failed to get all shares", [&](const wmi_invoker_ptr& wmi) {
        Log("Getting all shares");
        const std::vector<share_ptr> shares = QueryAllSmbShares(wmi);
        out.AddString("arrayLength", std::to_string(shares.size()));
        for (std::size_t i = 0; i < shares.size(); ++i) WriteSmbApiShareInfo(*shares[i], i, out);
    });
}

void CHostWmiMethods::GetLocalFileShares(const input_t&, output_t& out, context_ptr context) {
    OnSmb(context, HVI_HERE, "Failed to get local file shares", [&](const wmi_invoker_ptr& wmi) {
        Log("Getting local file shares");
        WriteFileShares(
            wmi, [](std::uint32_t availability) { return availability == 0; }, out);
    });
}

void CHostWmiMethods::GetClusteredFileShares(const input_t&, output_t& out, context_ptr context) {
    OnSmb(context, HVI_HERE, "Failed to get clustered file shares", [&](const wmi_invoker_ptr& wmi) {
        Log("Getting clustered file shares");
        WriteFileShares(
            wmi, [](std::uint32_t availability) { return availability == 1 || availability == 2; }, out);
    });
}

void CHostWmiMethods::FindFileShareInfo(const input_t& in, output_t& out, context_ptr context) {
    OnSmb(context, HVI_HERE, "Failed to find file share info", [&](const wmi_invoker_ptr& wmi) {
        Log("finding file share info");
        const std::u16string path = in.GetWString("smbPath");
        const bool clustered = in.GetBool("isClusteredSmb");
        const file_share_ptr share = LookupFileShare(wmi, path, clustered);
        out.AddBool("found", share != nullptr);
        if (!share) return;
        out.AddWString("name", share->name);
        out.AddWString("localPath", share->localPath);
        out.AddString("type", std::to_string(share->type));
        out.AddWString("servername", share->serverName);
    });
}

void CHostWmiMethods::GetLocalPathFromSmbPath(const input_t& in, output_t& out, context_ptr context) {
    OnSmb(context, HVI_HERE, "Failed to get local path from smb path", [&](const wmi_invoker_ptr& wmi) {
        const std::u16string path = in.GetWString("smbPath");
        const bool clustered = in.GetBool("isClusteredSmb");
        Log("Getting local path from smb path " + U8(path));
        // A drive path or a device path names no share: its components are no server and share.
        if (!NamesAShare(path))
            throw exc::runtime_exc_t("Failed to extract share folder from the specified path '%1'.", U8(path));
        const file_share_ptr share = LookupFileShare(wmi, path, clustered);
        if (!share) throw exc::runtime_exc_t("Fileshare %1 was not found", U8(path));
        // A share of no folder (IPC$) has no local path to join the rest to.
        if (!win::fs::IsAbsolutePath(share->localPath))
            throw exc::runtime_exc_t("Fileshare %1 has no local folder", U8(path));
        out.AddWString("localPathFromSmbPath", JoinLocalPath(share->localPath, SplitSmbPath(path).rest));
    });
}

}  // namespace wmiproxy::methods
