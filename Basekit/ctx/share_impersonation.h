#pragma once
// Share impersonation: credentials registered for a network share (or for a
// whole server), under which every file operation of the platform layer on a
// path of that share runs.
//
//   auto& shares = CBasekitCtx::Instance()->ShareImpersonation();
//   shares.AddShare(u"\\\\srv\\backups", u"CORP", u"backup", password);
//   {
//       auto session = shares.BeginFileOperation(u"\\\\srv\\backups\\a.vhdx");  // empty: no impersonation
//       ... the file operation ...
//   }                                                                          // reverts
//
// A share context works in one of three modes:
//   0  the thread impersonates a new-credentials logon token of the share's user;
//   1  the thread impersonates a security context found by its id in the
//      security-context registry;
//   2  no impersonation: a share connection with the credentials stays open
//      while sessions use it (win::net::CPersistentConnectionMngr).
// A session that cannot put its context's credentials in force fails, so the
// file operation that needed them fails rather than run under the process's
// own identity. Impersonation belongs to the thread: a session ends on the
// thread that began it, and only the end of a thread's outermost session on a
// context reverts (mode 0 and 1). In mode 2 every session releases the
// connection use it acquired.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <boost/shared_ptr.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include <windows.h>

#include "Basekit/synch/win_handle.h"
#include "Basekit/win/netuse/credentials.h"

namespace win {

// A parsed UNC path.
struct SSharePath {
    std::u16string server;
    std::optional<std::u16string> share;
    // "\\" + server, and "\" + share when there is one.
    std::u16string root;
};

// No result for a path that is no network path ("\\?\UNC\..." and "\\..."
// are). Parts are separated by '\' and '/', runs of separators counting as one.
std::optional<SSharePath> ParseSharePath(const std::u16string& path);

// Per thread, the sessions of one context that are impersonating.
class win_impersonation_counter_t {
public:
    // The calling thread's count plus 1.
    void Enter();
    // The calling thread's count minus 1; true when it reached 0 (the entry is
    // then dropped) or the thread had none.
    bool Leave();
    // The calling thread's count.
    std::int32_t Count();

private:
    boost::recursive_mutex lock_;
    std::map<DWORD, std::int32_t> counts_;
};

// A security context that a thread can impersonate (an SSPI context of the
// network layer); statuses are SECURITY_STATUS values, 0 for success.
class ISecurityContext {
public:
    virtual ~ISecurityContext() = default;
    virtual std::int32_t Impersonate() = 0;
    virtual std::int32_t Revert() = 0;
};

// Security contexts by their 16-byte id.
class CSecurityContextRegistry {
public:
    void Add(const GUID& id, boost::shared_ptr<ISecurityContext> context);
    void Remove(const GUID& id);
    // Throws exc::runtime_exc_t "Context '%1' not found." (the id in braces).
    boost::shared_ptr<ISecurityContext> Find(const GUID& id);

private:
    using key_t = std::array<std::uint8_t, 16>;
    static key_t Key(const GUID& id);

    boost::recursive_mutex lock_;
    std::map<key_t, boost::shared_ptr<ISecurityContext>> contexts_;
};

// Never changed after registration.
struct SShareSecurityContext {
    static constexpr std::int32_t kLogonToken = 0;
    static constexpr std::int32_t kSecurityContext = 1;
    static constexpr std::int32_t kNetUse = 2;

    std::int32_t mode = kLogonToken;
    std::optional<SSharePath> share_path;
    // The logon token of mode 0; holds no handle when the logon failed.
    boost::shared_ptr<win_handle_t> token;
    // Why the logon gave no token (0 when it did, or was not tried).
    DWORD logon_error = 0;
    // All zero unless mode 1.
    GUID security_context_id{};
    boost::shared_ptr<const CCredentials> credentials;
    boost::shared_ptr<win_impersonation_counter_t> counter;
};

class win_impersonation_session_t {
public:
    // Impersonates at once; a failure is rethrown with the trace entry
    // "Failed to impersonate user." and no session exists. A session without
    // context does nothing.
    win_impersonation_session_t(boost::shared_ptr<const SShareSecurityContext> context,
                                CSecurityContextRegistry* securityContexts);
    // Reverts when the session impersonated; a failure is logged, never thrown.
    ~win_impersonation_session_t();
    win_impersonation_session_t(const win_impersonation_session_t&) = delete;
    win_impersonation_session_t& operator=(const win_impersonation_session_t&) = delete;

    bool impersonating() const noexcept { return impersonating_; }
    const boost::shared_ptr<const SShareSecurityContext>& context() const noexcept { return context_; }

private:
    void Impersonate();
    void Revert();

    boost::shared_ptr<const SShareSecurityContext> context_;
    CSecurityContextRegistry* securityContexts_;
    boost::shared_ptr<win_handle_t> token_;
    bool impersonating_ = false;
};

using impersonation_session_ptr = boost::shared_ptr<win_impersonation_session_t>;

class CShareImpersonationRegistry {
public:
    using clock_t = std::function<std::chrono::steady_clock::time_point()>;

    // `logPeriodSec`: a share's lookup is logged at most once per this many
    // seconds; `netUse`: contexts are registered in mode 2 rather than 0.
    CShareImpersonationRegistry(std::int32_t logPeriodSec, bool netUse, CSecurityContextRegistry& securityContexts,
                                clock_t clock = clock_t());
    CShareImpersonationRegistry(const CShareImpersonationRegistry&) = delete;
    CShareImpersonationRegistry& operator=(const CShareImpersonationRegistry&) = delete;

    // Registers the credentials for the share (or server) of the path,
    // replacing an earlier registration of the same root.
    void AddShare(const std::u16string& path, const std::u16string& domain, const std::u16string& user,
                  const std::u16string& password);
    // Registers the credentials for the calling thread's own file operations on
    // the share (or server) of the path: on that thread they come before any
    // other registration of the root, on other threads they do not count.
    // One call's credentials thereby serve its own operations only, also while
    // another call uses the same share with others.
    void AddCallShare(const std::u16string& path, const std::u16string& domain, const std::u16string& user,
                      const std::u16string& password);
    // Removes the calling thread's own registration of the root, and nothing else.
    void RemoveCallShare(const SSharePath& path);
    // Registers a mode 1 context: sessions impersonate the security context of that id.
    void AddSecurityContextShare(const std::u16string& path, const GUID& securityContextId);
    // Sessions holding the removed context go on with it to their end.
    void RemoveShare(const SSharePath& path);

    // The share's context, else its server's, else empty; `logged` tells
    // whether this lookup wrote its line.
    boost::shared_ptr<const SShareSecurityContext> FindContext(const std::u16string& path, bool& logged);
    boost::shared_ptr<const SShareSecurityContext> FindContextUtf8(const std::string& path, bool& logged);

    // A session for a network path with a context, else an empty pointer.
    impersonation_session_ptr BeginFileOperation(const std::u16string& path);
    // A session for a network path with a context, else a session without
    // context. Invalid UTF-8 raises.
    impersonation_session_ptr BeginFileOperationUtf8(const std::string& path);

private:
    using context_ptr = boost::shared_ptr<const SShareSecurityContext>;
    struct NoCaseLess {
        bool operator()(const std::u16string& a, const std::u16string& b) const;
    };

    boost::shared_ptr<SShareSecurityContext> RegisterContext(const SSharePath& path);
    boost::shared_ptr<SShareSecurityContext> MakeLogonContext(const SSharePath& path, const std::u16string& domain,
                                                              const std::u16string& user,
                                                              const std::u16string& password);
    void StoreContext(const context_ptr& context);
    context_ptr LookupContext(const SSharePath& path);
    bool ShouldLogLookup(const std::u16string& root);

    boost::recursive_mutex lock_;
    std::map<std::u16string, context_ptr, NoCaseLess> byShare_;
    std::map<std::u16string, context_ptr, NoCaseLess> byServer_;
    // Registrations of one thread's call, by thread id, then by root.
    std::map<DWORD, std::map<std::u16string, context_ptr, NoCaseLess>> byCall_;
    std::map<std::u16string, std::chrono::steady_clock::time_point> lookupLog_;
    std::int32_t logPeriodSec_;
    bool netUse_;
    CSecurityContextRegistry& securityContexts_;
    clock_t clock_;
};

}  // namespace win
