// The process's connections to shares of other computers.
#include "Pal/netapi/netuse.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "Pal/base/faults.h"
#include "Pal/base/lasterror.h"
#include "Pal/base/winerror.h"
#include "Pal/files/hostpaths.h"
#include "Pal/netapi/lmapibuf.h"
#include "Pal/netapi/lmerr.h"
#include "Pal/netapi/lmuse.h"
#include "Pal/netapi/shares.h"
#include "Pal/security/logonapi.h"

namespace pal::netapi {
namespace detail {
// Keeps the process's share connections in one in-memory table, keyed by case-folded remote name
// and guarded by one mutex, and serves the NetUse calls from it. NetUseAdd validates the record,
// asks the host's folders whether the target exists, settles which credentials are presented, and
// stores them only if they agree with the server's other connections and with its share
// requirement. NetUseGetInfo copies an entry out and packs it into one buffer, which the caller
// releases with NetApiBufferFree. The share access check reads the stored credentials back through
// ConnectionCredentials.
DWORD ShareExists(std::u16string_view server, std::u16string_view share);
}

namespace {

// Counted in UTF-16 units over the whole remote name, the two leading backslashes included.
constexpr std::size_t kMaxName = 1024;

struct Connection {
    std::u16string remote;  // as first given
    std::u16string server, share;
    std::u16string domain, user;
    // The password itself is not stored; its digest is enough to compare connections and to meet a
    // share requirement.
    std::string passwordDigest;
    DWORD asgType = USE_WILDCARD;
    // Starts at 1 for the NetUseAdd that creates the entry; each repeat of the same remote name
    // adds one.
    DWORD useCount = 1;
    // Changed only by SetOpenObjectCount; a non-zero value makes NetUseDel refuse a deletion
    // without force.
    DWORD openObjects = 0;
};

// Not recursive: code that runs while it is held, such as FindShareRequirement inside NetUseAdd,
// must not call back into ConnectionCredentials.
std::mutex g_lock;
std::map<std::u16string, Connection> g_connections;  // by folded remote name
pal::FaultTable<NetCall> g_faults;

// Folds unit by unit, so the length stays the same. Every lookup and insertion in g_connections
// must go through it, or "\\SRV\Data" and "\\srv\data" would become two entries.
std::u16string Fold(std::u16string_view s) {
    std::u16string out(s);
    for (auto& c : out) c = pal::files::FoldCase(c);
    return out;
}

std::u16string Text(LPCWSTR s) { return s ? std::u16string(s) : std::u16string(); }

// One allocation: the record followed by its texts.
template <class Record>
LPBYTE PackRecord(const Record& fixed, const std::vector<std::pair<LMSTR Record::*, std::u16string>>& texts) {
    // For a USE_INFO_0 with an empty local name and the 10-unit remote "\\srv\data", the texts add
    // 2 and 22 bytes, terminators included.
    std::size_t size = sizeof(Record);
    for (const auto& t : texts) size += (t.second.size() + 1) * sizeof(char16_t);
    LPVOID buffer = nullptr;
    if (NetApiBufferAllocate(static_cast<DWORD>(size), &buffer) != NERR_Success) return nullptr;
    auto* record = static_cast<Record*>(buffer);
    *record = fixed;
    // The texts start right behind the record and the pointers lead into the same block, so one
    // NetApiBufferFree releases everything.
    auto* at = reinterpret_cast<char16_t*>(static_cast<BYTE*>(buffer) + sizeof(Record));
    for (const auto& [field, text] : texts) {
        std::memcpy(at, text.c_str(), (text.size() + 1) * sizeof(char16_t));
        // Must follow the copy of the fixed part, which would otherwise overwrite the pointer.
        // Text fields not listed keep the value they have in the fixed record.
        record->*field = at;
        at += text.size() + 1;
    }
    return static_cast<LPBYTE>(buffer);
}

}  // namespace

// For "\\srv\data" the rest is "srv\data", the separator is at 3, and the outputs are "srv" and
// "data". The outputs are written before the last checks, so they mean something only when the
// result is true.
bool ParseUseRemote(std::u16string_view remote, std::u16string& server, std::u16string& share) {
    if (remote.size() < 3 || remote.size() > kMaxName || remote[0] != u'\\' || remote[1] != u'\\') return false;
    std::u16string_view rest = remote.substr(2);
    const std::size_t sep = rest.find(u'\\');
    server = std::u16string(rest.substr(0, sep));
    share = sep == std::u16string_view::npos ? std::u16string() : std::u16string(rest.substr(sep + 1));
    if (server.empty() || server.find(u'/') != std::u16string::npos) return false;
    // A separator promises a share: "\\srv\" is refused, while "\\srv" is accepted with an empty
    // share.
    if (sep != std::u16string_view::npos && (share.empty() || share.find_first_of(u"\\/") != std::u16string::npos))
        return false;
    return true;
}

void InjectNetFault(NetCall call, DWORD status, int times) { g_faults.Inject(call, status, times); }

void ClearNetFaults() { g_faults.Clear(); }

void SetOpenObjectCount(std::u16string_view remote, DWORD count) {
    std::lock_guard<std::mutex> g(g_lock);
    auto it = g_connections.find(Fold(remote));
    if (it != g_connections.end()) it->second.openObjects = count;
}

void ClearConnections() {
    std::lock_guard<std::mutex> g(g_lock);
    g_connections.clear();
}

// Taking the first entry of the server is enough, because NetUseAdd refuses a second connection to
// a server under different credentials. The outputs are left alone when nothing is found.
bool ConnectionCredentials(std::u16string_view server, std::u16string& domain, std::u16string& user,
                           std::string& passwordDigest) {
    std::lock_guard<std::mutex> g(g_lock);
    for (const auto& [key, c] : g_connections) {
        if (!pal::files::EqualNoCase(c.server, server)) continue;
        domain = c.domain;
        user = c.user;
        passwordDigest = c.passwordDigest;
        return true;
    }
    return false;
}

}  // namespace pal::netapi

using namespace pal::netapi;

NET_API_STATUS NET_API_FUNCTION NetApiBufferAllocate(DWORD byteCount, LPVOID* buffer) {
    // A size of 0 still allocates one byte, so that a null result can only mean that memory ran
    // out.
    if (!buffer) return ERROR_INVALID_PARAMETER;
    *buffer = std::calloc(1, byteCount ? byteCount : 1);
    return *buffer ? NERR_Success : ERROR_NOT_ENOUGH_MEMORY;
}

NET_API_STATUS NET_API_FUNCTION NetApiBufferFree(LPVOID buffer) {
    std::free(buffer);
    return NERR_Success;
}

// The checks run from the record's form to the target's existence to the credentials, and the
// first failure decides the status. Nothing is stored until all of them have passed.
NET_API_STATUS NET_API_FUNCTION NetUseAdd(LPWSTR serverName, DWORD level, LPBYTE buffer, LPDWORD parmError) {
    if (parmError) *parmError = 0;
    // Names the offending field to the caller; the other errors leave the parameter number at 0.
    auto refuse = [&](DWORD parm) {
        if (parmError) *parmError = parm;
        return ERROR_INVALID_PARAMETER;
    };
    if (serverName && *serverName) return ERROR_NOT_SUPPORTED;
    // Checked before the buffer is read, since the level tells which record layout it has.
    if (level != 1 && level != 2) return ERROR_INVALID_LEVEL;
    if (!buffer) return ERROR_INVALID_PARAMETER;

    // Level 2 starts with the fields of level 1.
    const auto* info1 = reinterpret_cast<const USE_INFO_1*>(buffer);
    const auto* info2 = level == 2 ? reinterpret_cast<const USE_INFO_2*>(buffer) : nullptr;
    if (info1->ui1_local && *info1->ui1_local) return ERROR_NOT_SUPPORTED;  // device redirection
    if (!info1->ui1_remote) return refuse(USE_REMOTE_PARMNUM);
    const std::u16string remote = info1->ui1_remote;
    std::u16string server, share;
    if (!ParseUseRemote(remote, server, share)) return refuse(USE_REMOTE_PARMNUM);
    const DWORD asg = info1->ui1_asg_type;
    if (asg != USE_WILDCARD && asg != USE_DISKDEV && asg != USE_IPC) return refuse(USE_ASGTYPE_PARMNUM);
    {
        // Taken after the parameter checks, so a malformed call does not use up an injected fault.
        // The lock ends here and is not held while the host's folders are searched.
        std::lock_guard<std::mutex> g(g_lock);
        if (auto e = g_faults.Take(NetCall::UseAdd)) return *e;
    }
    if (DWORD e = pal::netapi::detail::ShareExists(server, share)) return e;

    // The credentials presented: the record's, else those of the calling thread.
    Connection c;
    c.remote = remote;
    c.server = server;
    c.share = share;
    c.asgType = asg;
    bool presented = false;
    // A user name in a level 2 record takes precedence over the thread's credentials. A null
    // password then counts as the empty password, which has a digest of its own.
    if (info2 && info2->ui2_username) {
        c.user = info2->ui2_username;
        c.domain = Text(info2->ui2_domainname);
        c.passwordDigest = PasswordDigest(Text(info1->ui1_password));
        presented = true;
    } else if (auto creds = pal::security::ThreadNetworkCredentials()) {
        c.user = creds->user;
        c.domain = creds->domain;
        // A password given without a user name replaces only the thread's password; user and
        // domain still come from the thread.
        c.passwordDigest = PasswordDigest(info1->ui1_password ? std::u16string(info1->ui1_password) : creds->password);
        presented = true;
    }

    // Held from the conflict check to the insertion, so two threads cannot both pass the check
    // with different credentials for one server.
    std::lock_guard<std::mutex> g(g_lock);
    // A server is connected with one set of credentials at a time.
    for (auto& [key, other] : g_connections) {
        if (!pal::files::EqualNoCase(other.server, server)) continue;
        // With "\\srv\a" connected as ann, adding "\\srv\b" as bob is a conflict. A connection
        // made without credentials has empty fields here, so it conflicts with one made with a
        // user name too.
        const bool same = pal::files::EqualNoCase(other.user, c.user) &&
                          pal::files::EqualNoCase(other.domain, c.domain) && other.passwordDigest == c.passwordDigest;
        if (!same) return ERROR_SESSION_CREDENTIAL_CONFLICT;
    }
    ShareRequirement required;
    if (FindShareRequirement(server, share, required)) {
        // No credentials at all and wrong credentials are told apart, as CheckShareAccess does.
        if (!presented) return ERROR_ACCESS_DENIED;
        if (!CredentialsMatch(required, c.domain, c.user, c.passwordDigest)) return ERROR_LOGON_FAILURE;
    }
    // An existing entry is not overwritten: it keeps its first spelling and type, and only its use
    // count grows.
    auto [it, inserted] = g_connections.try_emplace(Fold(remote), c);
    if (!inserted) ++it->second.useCount;
    return NERR_Success;
}

NET_API_STATUS NET_API_FUNCTION NetUseDel(LPWSTR serverName, LPWSTR useName, DWORD forceLevel) {
    if (serverName && *serverName) return ERROR_NOT_SUPPORTED;
    if (!useName) return ERROR_INVALID_PARAMETER;
    if (forceLevel > USE_LOTS_OF_FORCE) return ERROR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> g(g_lock);
    if (auto e = g_faults.Take(NetCall::UseDel)) return *e;
    auto it = g_connections.find(Fold(useName));
    if (it == g_connections.end()) return NERR_UseNotFound;
    // Only USE_NOFORCE respects open objects; the higher force levels drop the entry regardless.
    if (forceLevel == USE_NOFORCE && it->second.openObjects > 0) return ERROR_OPEN_FILES;
    g_connections.erase(it);
    return NERR_Success;
}

NET_API_STATUS NET_API_FUNCTION NetUseGetInfo(LPCWSTR serverName, LPCWSTR useName, DWORD level, LPBYTE* buffer) {
    // Cleared before any check, so the caller holds a null pointer after every failure.
    if (buffer) *buffer = nullptr;
    if (serverName && *serverName) return ERROR_NOT_SUPPORTED;
    if (!useName || !buffer) return ERROR_INVALID_PARAMETER;
    if (level > 2) return ERROR_INVALID_LEVEL;
    // Copied under the lock, so that the allocation and packing below can run without it.
    Connection c;
    {
        std::lock_guard<std::mutex> g(g_lock);
        if (auto e = g_faults.Take(NetCall::UseGetInfo)) return *e;
        auto it = g_connections.find(Fold(useName));
        if (it == g_connections.end()) return NERR_UseNotFound;
        c = it->second;
    }
    LPBYTE out = nullptr;
    if (level == 0) {
        out = PackRecord(USE_INFO_0{}, {{&USE_INFO_0::ui0_local, u""}, {&USE_INFO_0::ui0_remote, c.remote}});
    } else if (level == 1) {
        USE_INFO_1 r{};
        r.ui1_status = USE_OK;
        // A connection added as USE_WILDCARD is reported as a disk; an explicit type is reported
        // unchanged.
        r.ui1_asg_type = c.asgType == USE_WILDCARD ? USE_DISKDEV : c.asgType;
        // The reference count is the number of open objects, while the use count is the number of
        // successful adds.
        r.ui1_refcount = c.openObjects;
        r.ui1_usecount = c.useCount;
        out = PackRecord(r, {{&USE_INFO_1::ui1_local, u""}, {&USE_INFO_1::ui1_remote, c.remote}});
    } else {
        // Zero-initialised, and the password is not among the texts packed below, so that field
        // stays null for the caller.
        USE_INFO_2 r{};
        r.ui2_status = USE_OK;
        r.ui2_asg_type = c.asgType == USE_WILDCARD ? USE_DISKDEV : c.asgType;
        r.ui2_refcount = c.openObjects;
        r.ui2_usecount = c.useCount;
        out = PackRecord(r, {{&USE_INFO_2::ui2_local, u""},
                             {&USE_INFO_2::ui2_remote, c.remote},
                             {&USE_INFO_2::ui2_username, c.user},
                             {&USE_INFO_2::ui2_domainname, c.domain}});
    }
    if (!out) return ERROR_NOT_ENOUGH_MEMORY;
    *buffer = out;
    return NERR_Success;
}
