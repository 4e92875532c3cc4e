/*
 * Decides under which identity an operation on a network path runs, and switches the calling
 * thread to it for as long as a session object lives. The registry reduces a path to its server
 * and share, finds the context registered for it, and hands that to a session. The session
 * impersonates in its constructor and reverts in its destructor, by logon token, security context
 * or persistent connection, depending on the context's mode. A counter in each context tracks
 * nested sessions per thread, so the session must end on the thread that began it.
 */
#include "Basekit/ctx/share_impersonation.h"

#include <cstring>

#include <boost/make_shared.hpp>

#include "Basekit/ctx/singleton_manager.h"
#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/format.h"
#include "Basekit/runtime/guid.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/win/netuse/persistent_connection.h"
#include "Basekit/win/paths/paths.h"

namespace util {

boost::shared_ptr<win::net::CPersistentConnectionMngr> CSingletonManager::GetPersistentConnectionMngr() {
    return Get<win::net::CPersistentConnectionMngr>();
}

}  // namespace util

namespace win {
namespace {

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

// The length test comes first, so a string shorter than the prefix is rejected without a
// comparison.
bool StartsNoCase(const std::u16string& s, const std::u16string& prefix) {
    return s.size() >= prefix.size() && _wcsnicmp(s.c_str(), prefix.c_str(), prefix.size()) == 0;
}

// An all-zero id stands for "no security context" in the sessions below.
bool IsZero(const GUID& id) {
    static const GUID zero{};
    return std::memcmp(&id, &zero, sizeof(GUID)) == 0;
}

// The cast makes a negative status print as its 32-bit pattern: -1 becomes 0xffffffff. The ten
// characters and the terminator fit the buffer.
std::string Hex8(std::int32_t status) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", static_cast<unsigned>(status));
    return buf;
}

logging::log_section_t& Log() { return logging::default_section(); }

}  // namespace

// ---- share paths ----------------------------------------------------------------

std::optional<SSharePath> ParseSharePath(const std::u16string& path) {
    if (!fs::IsNetworkPath(path)) return std::nullopt;
    // Both spellings of a path lead to the same root. The long prefix has 8 characters, the plain
    // one 2, so "\\?\UNC\srv\data\x" and "\\srv\data\x" both leave "srv\data\x".
    const std::u16string rest = StartsNoCase(path, u"\\\\?\\UNC\\") ? path.substr(8) : path.substr(2);
    if (rest.empty()) return std::nullopt;
    // Parts between separators, a run of separators counting as one.
    std::vector<std::u16string> parts(1);
    // Each run of separators closes the current part and opens a new one: "srv\\data/x" gives
    // "srv", "data" and "x", while "srv\" gives "srv" and an empty part.
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (!IsSeparator(rest[i])) {
            parts.back() += rest[i];
            continue;
        }
        while (i + 1 < rest.size() && IsSeparator(rest[i + 1])) ++i;
        parts.emplace_back();
    }
    SSharePath out;
    out.server = parts[0];
    // Without a share the root names the server alone, and this is the form under which
    // server-wide contexts are stored and looked up.
    out.root = u"\\\\" + out.server;
    // A separator at the end ("\\srv\") names no share.
    if (parts.size() >= 2 && !parts[1].empty()) {
        // Parts after the share are dropped, so every file below "\\srv\data" resolves to that one
        // root.
        out.share = parts[1];
        out.root += u"\\" + parts[1];
    }
    return out;
}

// ---- counter ------------------------------------------------------------------

void win_impersonation_counter_t::Enter() {
    // Counts are kept per thread because Windows impersonation belongs to the thread, not to the
    // process.
    boost::recursive_mutex::scoped_lock guard(lock_);
    ++counts_[GetCurrentThreadId()];
}

// Tells the caller whether the thread's outermost session has ended. After two Enter calls the
// first Leave takes 2 to 1 and returns false, the second takes 1 to 0 and returns true. A thread
// without an entry also gets true.
bool win_impersonation_counter_t::Leave() {
    boost::recursive_mutex::scoped_lock guard(lock_);
    auto it = counts_.find(GetCurrentThreadId());
    if (it == counts_.end()) return true;
    if (--it->second <= 0) {
        // Erasing at zero keeps the map from growing with finished threads and gives a thread that
        // reuses the id a fresh start.
        counts_.erase(it);
        return true;
    }
    return false;
}

std::int32_t win_impersonation_counter_t::Count() {
    boost::recursive_mutex::scoped_lock guard(lock_);
    auto it = counts_.find(GetCurrentThreadId());
    return it == counts_.end() ? 0 : it->second;
}

// ---- security contexts -----------------------------------------------------------

CSecurityContextRegistry::key_t CSecurityContextRegistry::Key(const GUID& id) {
    // The raw bytes serve as the map key, since GUID has no ordering.
    key_t key;
    std::memcpy(key.data(), &id, key.size());
    return key;
}

void CSecurityContextRegistry::Add(const GUID& id, boost::shared_ptr<ISecurityContext> context) {
    boost::recursive_mutex::scoped_lock guard(lock_);
    // Registering an id again replaces its context; whoever already holds the old pointer keeps
    // that object alive.
    contexts_[Key(id)] = std::move(context);
}

void CSecurityContextRegistry::Remove(const GUID& id) {
    boost::recursive_mutex::scoped_lock guard(lock_);
    contexts_.erase(Key(id));
}

boost::shared_ptr<ISecurityContext> CSecurityContextRegistry::Find(const GUID& id) {
    boost::recursive_mutex::scoped_lock guard(lock_);
    auto it = contexts_.find(Key(id));
    // An unknown id throws, but a null pointer registered under a known id is returned as it is,
    // which is why the sessions test the result for null.
    if (it == contexts_.end()) throw exc::runtime_exc_t("Context '%1' not found.", util::GuidToString(id));
    return it->second;
}

// ---- sessions ------------------------------------------------------------------

win_impersonation_session_t::win_impersonation_session_t(boost::shared_ptr<const SShareSecurityContext> context,
                                                         CSecurityContextRegistry* securityContexts)
    : context_(std::move(context)), securityContexts_(securityContexts) {
    try {
        // When this throws, the object was never constructed and its destructor does not run.
        // Impersonate therefore enters the counter as its last step, so a failed start leaves no
        // count behind.
        Impersonate();
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to impersonate user.", e);
    }
}

win_impersonation_session_t::~win_impersonation_session_t() {
    // impersonating_ is set only once a switch has succeeded, so a session that had nothing to do
    // does not revert something it never began.
    if (context_ && impersonating_) {
        try {
            Revert();
        } catch (const std::exception& e) {
            // A destructor must not let the exception out, so the failure is logged and goes no
            // further.
            Log().error(e);
        }
    }
    // Released only after the revert, so that the duplicate token lasts as long as the
    // impersonation that uses it.
    token_.reset();
    context_.reset();
}

void win_impersonation_session_t::Impersonate() {
    // A session without a context is valid and does nothing; BeginFileOperationUtf8 relies on
    // this.
    if (!context_) return;
    const SShareSecurityContext& c = *context_;
    switch (c.mode) {
        case SShareSecurityContext::kLogonToken: {
            // Without its token the context cannot present its credentials:
            // the operation fails instead of running under the process's identity.
            if (!c.token || !c.token->is_valid())
                throw exc::win_sys_exc_t("Failed to log on for share [%1].",
                                         c.share_path ? util::WideToUtf8(c.share_path->root) : std::string("undefined"),
                                         c.logon_error ? c.logon_error : ERROR_NO_TOKEN);
            // The session works with a duplicate of its own, while the context and its token may
            // be shared by many sessions on different threads.
            HANDLE duplicate = nullptr;
            if (!DuplicateToken(c.token->get(), SecurityImpersonation, &duplicate))
                throw exc::win_sys_exc_t("Failed to duplicate the share's logon token.", GetLastError());
            // The handle gets its owner before the next call, so it is not left loose when the
            // impersonation fails.
            token_ = boost::make_shared<win_handle_t>(duplicate);
            if (!ImpersonateLoggedOnUser(duplicate)) {
                // The error code is captured before anything is logged, because logging may make
                // system calls that overwrite it.
                const exc::win_sys_exc_t failure(GetLastError());
                Log().error("Failed to impersonate thread.", failure);
                throw failure;
            }
            impersonating_ = true;
            c.counter->Enter();
            return;
        }
        case SShareSecurityContext::kSecurityContext: {
            // With a zero id the operation runs under the current identity. impersonating_ stays
            // false and the counter untouched, so there is nothing to undo later.
            if (IsZero(c.security_context_id)) return;
            if (!securityContexts_)
                throw exc::runtime_exc_t("Context '%1' not found.", util::GuidToString(c.security_context_id));
            // Looked up at the time of use and not at registration, so the share may be registered
            // before its security context. An unknown id makes this throw.
            const auto sc = securityContexts_->Find(c.security_context_id);
            if (!sc) throw exc::runtime_exc_t("Security context is null.");
            logging::trace_t tr(Log(), "Impersonating security context.");
            const std::int32_t status = sc->Impersonate();
            // Zero is the only status taken as success; any other fails the session with the
            // status in hexadecimal.
            if (status != 0) throw exc::runtime_exc_t("Security context failed to impersonate: %1.", Hex8(status));
            tr.ok();
            impersonating_ = true;
            c.counter->Enter();
            return;
        }
        case SShareSecurityContext::kNetUse: {
            if (!c.credentials) return;
            auto manager = util::CSingletonManager::GetPersistentConnectionMngr();
            // Nothing changes in the thread's identity in this mode: the manager is asked for a
            // connection to the share's root, and Revert must give back exactly one use for it.
            manager->Acquire(c.share_path.value().root, c.credentials);
            impersonating_ = true;
            c.counter->Enter();
            return;
        }
        default: return;
    }
}

// Undoes one session and is called only when impersonating_ is set. The mode must still be the one
// Impersonate saw, since it selects the matching way back.
void win_impersonation_session_t::Revert() {
    try {
        const SShareSecurityContext& c = *context_;
        switch (c.mode) {
            case SShareSecurityContext::kLogonToken:
                // Leave stands last in the condition because it changes the count. RevertToSelf
                // runs only when the thread's outermost session of this context ends; an inner one
                // leaves the thread impersonating for the outer one.
                if (c.token && c.counter && c.token->is_valid() && c.counter->Leave()) RevertToSelf();
                break;
            case SShareSecurityContext::kSecurityContext: {
                // The token is tested only for being present. AddSecurityContextShare stores a
                // placeholder for it, and without that the test would end here with the count
                // never lowered and the context never reverted.
                if (!c.token || !c.counter || !c.counter->Leave() || IsZero(c.security_context_id)) break;
                if (!securityContexts_)
                    throw exc::runtime_exc_t("Context '%1' not found.", util::GuidToString(c.security_context_id));
                // The context is looked up a second time, so it has to stay registered until its
                // last session has ended; otherwise Find throws and the destructor logs the
                // failure.
                const auto sc = securityContexts_->Find(c.security_context_id);
                if (!sc) throw exc::runtime_exc_t("Security context is null.");
                logging::trace_t tr(Log(), "Reverting security context.");
                const std::int32_t status = sc->Revert();
                if (status != 0)
                    throw exc::runtime_exc_t("Security context failed to revert to self: %1.", Hex8(status));
                tr.ok();
                break;
            }
            case SShareSecurityContext::kNetUse:
                // Every session gives back the use it acquired, nested or not,
                // so that the connection goes once the last session ends.
                if (!c.credentials || !c.counter) break;
                // The result is ignored on purpose: the count is kept in step, but the release
                // below does not depend on nesting.
                c.counter->Leave();
                util::CSingletonManager::GetPersistentConnectionMngr()->Release(c.share_path.value().root);
                break;
            default: break;
        }
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Impersonation session failed to revert to self.", e);
    }
}

// ---- registry ------------------------------------------------------------------

bool CShareImpersonationRegistry::NoCaseLess::operator()(const std::u16string& a, const std::u16string& b) const {
    // Ignores case, as Windows does for server and share names: "\\SRV\Data" and "\\srv\data" are
    // one key.
    return _wcsicmp(a.c_str(), b.c_str()) < 0;
}

CShareImpersonationRegistry::CShareImpersonationRegistry(std::int32_t logPeriodSec, bool netUse,
                                                         CSecurityContextRegistry& securityContexts, clock_t clock)
    : logPeriodSec_(logPeriodSec), netUse_(netUse), securityContexts_(securityContexts), clock_(std::move(clock)) {
    // A caller may supply a clock of its own; the default is monotonic, so changes to the system
    // time cannot disturb the log period.
    if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

// Only builds the context and stores it nowhere; the callers fill in the rest and file it. Every
// context gets its own counter, so nesting is counted separately for each registration.
boost::shared_ptr<SShareSecurityContext> CShareImpersonationRegistry::RegisterContext(const SSharePath& path) {
    auto context = boost::make_shared<SShareSecurityContext>();
    context->mode = netUse_ ? SShareSecurityContext::kNetUse : SShareSecurityContext::kLogonToken;
    context->share_path = path;
    context->counter = boost::make_shared<win_impersonation_counter_t>();
    return context;
}

// Replaces whatever was registered for the same root. Sessions already running hold the old
// context by shared pointer and finish with it.
void CShareImpersonationRegistry::StoreContext(const context_ptr& context) {
    boost::recursive_mutex::scoped_lock guard(lock_);
    // RemoveShare takes the same lock again, which works because it is recursive; both steps under
    // one lock let no lookup see the share without a context.
    RemoveShare(*context->share_path);
    if (context->share_path->share)
        byShare_[context->share_path->root] = context;
    else
        byServer_[context->share_path->root] = context;
}

boost::shared_ptr<SShareSecurityContext> CShareImpersonationRegistry::MakeLogonContext(const SSharePath& path,
                                                                                       const std::u16string& domain,
                                                                                       const std::u16string& user,
                                                                                       const std::u16string& password) {
    // Starts with an invalid handle, so after a failed logon the context still has a token object,
    // and Impersonate refuses it through is_valid.
    auto token = boost::make_shared<win_handle_t>(INVALID_HANDLE_VALUE);
    DWORD logonError = 0;
    HANDLE logon = nullptr;
    // This logon type keeps the caller's identity for local access and presents the given
    // credentials only on network connections. Windows does not verify them here, so a wrong
    // password shows up when the share is first used.
    if (LogonUserExW(user.c_str(), domain.c_str(), password.c_str(), LOGON32_LOGON_NEW_CREDENTIALS,
                     LOGON32_PROVIDER_WINNT50, &logon, nullptr, nullptr, nullptr, nullptr)) {
        token = boost::make_shared<win_handle_t>(logon);
    } else {
        // Read before the warning is logged and then stored in the context, so that each later
        // file operation can report the original reason.
        logonError = GetLastError();
        Log().warning(
            util::FormatKeepError("Logon for share path [{}] failed; its file operations will fail.", path.root),
            exc::win_sys_exc_t(logonError));
    }
    Log().info(util::FormatKeepError("Creating share impersonation token for share path [{}]", path.root));
    auto context = RegisterContext(path);
    // The name is joined as domain and user, for example "CORP\backup". Sessions read these
    // credentials only in the persistent-connection mode; the token mode uses the token.
    context->credentials = boost::make_shared<CCredentials>(util::FormatPercentArgsW(u"%1\\%2", {domain, user}),
                                                            password);
    context->token = token;
    context->logon_error = logonError;
    return context;
}

// A path that cannot be parsed is logged and ignored, so the caller learns of it only through the
// log.
void CShareImpersonationRegistry::AddShare(const std::u16string& path, const std::u16string& domain,
                                           const std::u16string& user, const std::u16string& password) {
    const auto parsed = ParseSharePath(path);
    if (!parsed) {
        Log().warning(util::FormatKeepError("Cannot parse share path [{}]", path));
        return;
    }
    StoreContext(MakeLogonContext(*parsed, domain, user, password));
}

// Registers the context for the calling thread alone. It has to be removed on that same thread
// before the thread ends, because Windows reuses thread ids and a later thread would inherit the
// entry.
void CShareImpersonationRegistry::AddCallShare(const std::u16string& path, const std::u16string& domain,
                                               const std::u16string& user, const std::u16string& password) {
    const auto parsed = ParseSharePath(path);
    if (!parsed) {
        Log().warning(util::FormatKeepError("Cannot parse share path [{}]", path));
        return;
    }
    // The logon runs before the lock is taken, so a slow one does not block lookups on other
    // threads.
    auto context = MakeLogonContext(*parsed, domain, user, password);
    boost::recursive_mutex::scoped_lock guard(lock_);
    byCall_[GetCurrentThreadId()][parsed->root] = context;
}

void CShareImpersonationRegistry::RemoveCallShare(const SSharePath& path) {
    boost::recursive_mutex::scoped_lock guard(lock_);
    auto thread = byCall_.find(GetCurrentThreadId());
    if (thread == byCall_.end()) return;
    // Only the calling thread's entry goes; the same root registered by another thread or for the
    // whole process stays.
    thread->second.erase(path.root);
    if (thread->second.empty()) byCall_.erase(thread);
}

void CShareImpersonationRegistry::AddSecurityContextShare(const std::u16string& path, const GUID& securityContextId) {
    const auto parsed = ParseSharePath(path);
    if (!parsed) {
        Log().warning(util::FormatKeepError("Cannot parse share path [{}]", path));
        return;
    }
    auto context = RegisterContext(*parsed);
    // Overrides the mode RegisterContext chose from the net-use setting, which has no say for
    // shares of this kind.
    context->mode = SShareSecurityContext::kSecurityContext;
    // A placeholder that is never used to log on; Revert requires a token object to be present.
    context->token = boost::make_shared<win_handle_t>(INVALID_HANDLE_VALUE);
    context->security_context_id = securityContextId;
    StoreContext(context);
}

// Removes exactly one registration: "\\srv" leaves the contexts of "\\srv\data" in place, and
// contexts added for a call are not touched.
void CShareImpersonationRegistry::RemoveShare(const SSharePath& path) {
    boost::recursive_mutex::scoped_lock guard(lock_);
    if (path.share)
        byShare_.erase(path.root);
    else
        byServer_.erase(path.root);
}

// Goes from the most specific registration to the least. For "\\srv\data" it tries the thread's
// entry for the share, the thread's entry for "\\srv", then the process-wide share and server
// entries. A thread's server entry therefore wins over a process-wide share entry.
CShareImpersonationRegistry::context_ptr CShareImpersonationRegistry::LookupContext(const SSharePath& path) {
    boost::recursive_mutex::scoped_lock guard(lock_);
    if (auto thread = byCall_.find(GetCurrentThreadId()); thread != byCall_.end()) {
        if (auto it = thread->second.find(path.root); it != thread->second.end()) return it->second;
        if (auto it = thread->second.find(u"\\\\" + path.server); it != thread->second.end()) return it->second;
    }
    if (auto it = byShare_.find(path.root); it != byShare_.end()) return it->second;
    if (auto it = byServer_.find(u"\\\\" + path.server); it != byServer_.end()) return it->second;
    return nullptr;
}

bool CShareImpersonationRegistry::ShouldLogLookup(const std::u16string& root) {
    boost::recursive_mutex::scoped_lock guard(lock_);
    const auto now = clock_();
    auto it = lookupLog_.find(root);
    // A root is logged again only once more than the full period has passed: with 60 seconds and a
    // line at second 0, a lookup at second 60 is still silent. Silent lookups do not move the
    // stored time, so steady traffic cannot suppress the line for good.
    if (it != lookupLog_.end() && !(it->second + std::chrono::seconds(logPeriodSec_) < now)) return false;
    lookupLog_[root] = now;
    return true;
}

CShareImpersonationRegistry::context_ptr CShareImpersonationRegistry::FindContext(const std::u16string& path,
                                                                                  bool& logged) {
    logged = false;
    const auto parsed = ParseSharePath(path);
    if (!parsed) return nullptr;
    // The lookup itself is done on each call; only the log line is limited by the period.
    auto context = LookupContext(*parsed);
    if (ShouldLogLookup(parsed->root)) {
        logged = true;
        if (context)
            Log().info(util::FormatKeepError("Found impersonation context for share [{}]", parsed->root));
        else
            Log().info(util::FormatKeepError("No impersonation context found for path [{}]", parsed->root));
    }
    return context;
}

// The bytes may be in the ANSI code page or in UTF-8, so both readings are tried, ANSI first. The
// second is reached when the first finds no context or throws; for plain ASCII both give the same
// path.
CShareImpersonationRegistry::context_ptr CShareImpersonationRegistry::FindContextUtf8(const std::string& path,
                                                                                      bool& logged) {
    logged = false;
    try {
        if (auto context = FindContext(util::AnsiToWide(path), logged)) return context;
    } catch (const std::exception& e) {
        // A failed reading is logged and counts as "not found", so the other one still gets its
        // chance.
        Log().error(e);
    }
    try {
        return FindContext(util::Utf8ToWideStrict(path, path), logged);
    } catch (const std::exception& e) {
        Log().error(e);
    }
    return nullptr;
}

// Returns null for a path that is not on the network or has no context, and the operation then
// runs under the thread's current identity. Otherwise the caller must keep the session for the
// whole operation; releasing the last pointer reverts the thread.
impersonation_session_ptr CShareImpersonationRegistry::BeginFileOperation(const std::u16string& path) {
    if (!fs::IsNetworkPath(path)) return nullptr;
    bool logged = false;
    auto context = FindContext(path, logged);
    if (!context) return nullptr;
    // Tied to the line FindContext wrote, so both messages follow the same period for each root.
    if (logged)
        Log().info(util::FormatKeepError("File operations for path '{}' will be performed under impersonation context.",
                                         util::WideToAnsiNoThrow(path)));
    // A failed impersonation throws from here, so the operation does not go ahead under the wrong
    // identity.
    return boost::make_shared<win_impersonation_session_t>(context, &securityContexts_);
}

impersonation_session_ptr CShareImpersonationRegistry::BeginFileOperationUtf8(const std::string& path) {
    // Stands outside any try: a path that is not valid UTF-8 fails the call before a context is
    // looked up.
    const std::u16string wide = util::Utf8ToWideStrict(path, path);
    if (fs::IsNetworkPath(wide)) {
        bool logged = false;
        if (auto context = FindContextUtf8(path, logged)) {
            if (logged)
                Log().info(util::FormatKeepError(
                    "File operations for path '{}' will be performed under impersonation context.", path));
            return boost::make_shared<win_impersonation_session_t>(context, &securityContexts_);
        }
    }
    // Unlike BeginFileOperation, this variant returns a session in the cases without a context
    // too, so its callers get a non-null pointer whose construction and destruction change
    // nothing.
    return boost::make_shared<win_impersonation_session_t>(nullptr, &securityContexts_);
}

}  // namespace win
