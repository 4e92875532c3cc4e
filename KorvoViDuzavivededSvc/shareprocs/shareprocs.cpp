#include "KorvoViDuzavivededSvc/shareprocs/shareprocs.h"

#include <windows.h>

#include "Basekit/ctx/basekit_ctx.h"
#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/format.h"
#include "Basekit/runtime/number_hex.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/win/fs/fs_queries.h"
#include "Basekit/win/osver/os_version.h"
#include "KorvoViDuzavivededSvc/VssRestore/Vss/vss_utils.h"

namespace {

logging::log_section_t& Log() { return logging::hvl_section(); }

win::CShareImpersonationRegistry& Shares() { return CBasekitCtx::Instance()->ShareImpersonation(); }

// Registers the call's credentials for the share of the path, when a user is named.
void RegisterCallCredentials(const std::u16string& path, const std::u16string& user, const std::u16string& password) {
    const auto [domain, name] = SplitDomainUser(user);
    if (!name.empty()) Shares().AddCallShare(path, domain, name, password);
}

bool IsNanoServer() {
    const DWORD type = win::GetOsProductType();
    return win::GetOsVersionCode() >= 0xA0000 && (type == 143 || type == 144);
}

// Windows 8 and Windows Server 2012.
constexpr std::uint32_t kWindows8Code = 0x60200;

std::u16string RootPathOf(const std::u16string& fileName) {
    if (IsNanoServer()) return fileName;
    VSSUtils::BackupComponents components = VSSUtils::CreateBackupComponents(std::u16string());
    std::u16string root;
    std::u16string prefix;
    VSSUtils::GetSmbShareRootPath(components, fileName, root, prefix);
    return root;
}

}  // namespace

std::pair<std::u16string, std::u16string> SplitDomainUser(const std::u16string& user) {
    const auto slash = user.find(u'\\');
    if (slash == std::u16string::npos) return {u".", user};
    return {user.substr(0, slash), user.substr(slash + 1)};
}

void ForgetShareCredentials(const std::u16string& path) {
    if (const auto share = win::ParseSharePath(path)) Shares().RemoveCallShare(*share);
}

std::uint32_t GetSmbShareDialect(const std::u16string& sharePath, std::string& message) {
    auto session = Shares().BeginFileOperation(sharePath);
    message.clear();
    const std::string name = util::WideToUtf8NoThrow(sharePath);
    auto fail = [&](std::string text) {
        message = std::move(text);
        Log().warning(message + "  " + " Forcing zero dialect.");
        return 0u;
    };
    HANDLE handle = CreateFileW(sharePath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return fail("Cannot open file share " + name + " for read (error code: 0x" + util::UInt32ToHex(GetLastError()) +
                    ").");
    FILE_REMOTE_PROTOCOL_INFO info{};
    if (!GetFileInformationByHandleEx(handle, FileRemoteProtocolInfo, &info, sizeof info)) {
        const DWORD code = GetLastError();
        CloseHandle(handle);
        return fail("Cannot get remote protocol information for file share " + name + " (error code: 0x" +
                    util::UInt32ToHex(code) + ").");
    }
    CloseHandle(handle);
    if (info.Protocol != WNNC_NET_SMB) return fail("File share " + name + " does not support SMB protocol.");
    return info.ProtocolMajorVersion;
}

namespace hvprocs {

void HvVssGetNormalizedRootPath(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder& output) {
    logging::trace_t trace(Log(), "Getting normalize root path.");
    const std::u16string fileName = input.GetWString("Filename");
    const std::u16string user = input.FindArgument("User").node ? input.GetCipheredWString("User") : std::u16string();
    const std::u16string password = input.FindArgument("Password").node ? input.GetCipheredWString("Password")
                                                                        : std::u16string();
    std::u16string root;
    if (user.empty()) {
        root = RootPathOf(fileName);
    } else {
        try {
            RegisterCallCredentials(fileName, user, password);
            root = RootPathOf(fileName);
        } catch (...) {
            ForgetShareCredentials(fileName);
            throw;
        }
        ForgetShareCredentials(fileName);
    }
    output.AddWString("RootPath", root);
    Log().trace(util::Format("Root path for file '%1' is '%2'.", util::WideToAnsiNoThrow(fileName),
                             util::WideToAnsiNoThrow(root)));
    trace.close();
}

void HvIsSmbV3CompatibleShare(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder& output) {
    const std::u16string shareName = input.GetWString("ShareName");
    const std::u16string user = input.GetCipheredWString("User");
    const std::u16string password = input.GetCipheredWString("Password");
    const std::string name = util::WideToUtf8NoThrow(shareName);
    std::string message;
    std::u16string result;
    try {
        Log().info("Checking SMB share '" + name + "' available and supports V3 dialect.");
        RegisterCallCredentials(shareName, user, password);
        if (!win::fs::FolderExists(shareName)) {
            message = "SMB share '" + name + "' not found.";
            result = u"NotAvailable";
        } else if (win::GetOsVersionCode() < kWindows8Code) {
            message = "Source proxy OS version less than Windows 8 / Windows Server 2012";
            result = u"AvailableSmbV3NotSupported";
        } else if (GetSmbShareDialect(shareName, message) >= 3) {
            result = u"AvailableSmbV3Supported";
        } else {
            message = "Target SMB share '" + name + "' dialect less than 3.0.";
            result = u"AvailableSmbV3NotSupported";
        }
        ForgetShareCredentials(shareName);
    } catch (const std::exception& e) {
        ForgetShareCredentials(shareName);
        message = "Failed to get SMB protocol dialect for share '" + name + "': " + e.what();
        Log().warning("Failed to get SMB protocol dialect for share '" + name + "'. Forcing SMBv3 not available.");
        Log().warning(std::string(e.what()));
        result = u"NotAvailable";
    }
    output.AddWString("Result", result);
    output.AddWString("Message", util::Utf8ToWideLossy(message));
}

std::span<const SLocalProcedure> ShareProcedures() {
    using G = EProcedureGroup;
    static constexpr SLocalProcedure kRows[] = {
        {u"HvVssGetNormalizedRootPath", G::SnapshotCreator, &HvVssGetNormalizedRootPath},
        {u"HvIsSmbV3CompatibleShare", G::SnapshotCreator, &HvIsSmbV3CompatibleShare},
    };
    return kRows;
}

}  // namespace hvprocs
