/*
 * Makes, checks and deletes Windows share connections and shares them between users by remote
 * name. Acquire finds or makes the holder for a name, reconnects it when its connection is gone
 * and counts a user; Release counts down and then sweeps all holders. Erasing a holder destroys
 * its connection object, whose destructor deletes the system's connection. The manager's public
 * methods take lock_, while RemoveUnused relies on Release holding it already.
 */
#include "Basekit/win/netuse/persistent_connection.h"

#include <boost/make_shared.hpp>

#include <lm.h>

#include "Basekit/logging/log_section.h"
#include "Basekit/net/ipv6_literal.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/format.h"
#include "Basekit/runtime/unicode.h"

namespace win::net {
namespace {

std::string Ansi(const std::u16string& text) { return util::WideToAnsiNoThrow(text); }

// Frees what NetUseGetInfo handed out, on every path.
struct net_buffer_t {
    LPBYTE data = nullptr;
    ~net_buffer_t() { NetApiBufferFree(data); }
};

}  // namespace

std::pair<std::u16string, std::u16string> SplitAccountName(const std::u16string& account) {
    // The first "\" divides the text, so "CORP\ann\x" gives the user "ann\x". Only the domain part
    // is put into the host form.
    const std::size_t sep = account.find(u'\\');
    if (sep == std::u16string::npos) return {u".", account};
    return {MakeIpv6LiteralHostName(account.substr(0, sep)), account.substr(sep + 1)};
}

std::u16string GetAccountDomain(const std::u16string& account) { return SplitAccountName(account).first; }
std::u16string GetAccountUser(const std::u16string& account) { return SplitAccountName(account).second; }

// ---- CPersistentConnection ------------------------------------------------------

std::unique_ptr<CPersistentConnection> CPersistentConnection::Create(
    const std::u16string& remote, const boost::shared_ptr<const CCredentials>& credentials) {
    logging::trace_t tr(logging::default_section(),
                        util::FormatKeepError("Creating NetUse connection to share '%1'", Ansi(remote)));
    auto [domain, user] = SplitAccountName(credentials ? credentials->user() : std::u16string());
    // SplitAccountName uses "." for an account without a domain, while NetUseAdd gets an empty
    // domain text in that case. Missing credentials take the same way and end with an empty user,
    // domain and password.
    if (domain == u".") domain.clear();
    // USE_INFO_2 takes pointers to writable text, so the constant inputs are copied into locals,
    // which have to live until NetUseAdd returns.
    std::u16string remoteText = remote;
    std::u16string password = credentials ? credentials->password() : std::u16string();
    USE_INFO_2 info{};
    // No local device name: the connection is made without a drive letter and is known by its
    // remote name alone.
    info.ui2_local = nullptr;
    info.ui2_remote = remoteText.data();
    info.ui2_password = password.data();
    info.ui2_asg_type = USE_WILDCARD;
    info.ui2_username = user.data();
    info.ui2_domainname = domain.data();
    DWORD parmError = 0;
    const NET_API_STATUS status = NetUseAdd(nullptr, 2, reinterpret_cast<LPBYTE>(&info), &parmError);
    // Throwing before the object exists matters: its destructor would otherwise delete a
    // connection of that name which this call did not make.
    if (status != NERR_Success)
        throw exc::win_sys_exc_t("Failed to create NetUse connection to share '%1'", Ansi(remote), status);
    auto connection = std::make_unique<CPersistentConnection>(remote);
    tr.ok();
    return connection;
}

bool CPersistentConnection::Exists(const std::u16string& remote) {
    logging::trace_t tr(logging::default_section(),
                        util::FormatKeepError("Checking that NetUse connection to share '%1' exists.", Ansi(remote)));
    net_buffer_t buffer;
    const NET_API_STATUS status = NetUseGetInfo(nullptr, remote.c_str(), 2, &buffer.data);
    if (status == NERR_Success) {
        tr.ok();
        return true;
    }
    // Only this code means that there is no connection. Other failures throw, so callers never
    // take an unanswered question for a "no".
    if (status == NERR_UseNotFound) {
        tr.ok();
        return false;
    }
    throw exc::win_sys_exc_t("Failed to get information about connection to share '%1'", Ansi(remote), status);
}

std::pair<DWORD, DWORD> CPersistentConnection::GetUseCounts(const std::u16string& remote) {
    net_buffer_t buffer;
    const NET_API_STATUS status = NetUseGetInfo(nullptr, remote.c_str(), 2, &buffer.data);
    // The connection can vanish at any time outside this process's control, so its absence is
    // logged and read as no use, not raised as an error.
    if (status == NERR_UseNotFound) {
        logging::default_section().info(util::FormatKeepError("Connection to share '%1' not found.", Ansi(remote)));
        return {0, 0};
    }
    if (status != NERR_Success)
        throw exc::win_sys_exc_t("Failed to get usage information about connection to share '%1'", Ansi(remote),
                                 status);
    const auto* info = reinterpret_cast<const USE_INFO_2*>(buffer.data);
    // The counts are copied into the result before buffer's destructor frees the block they are
    // read from.
    return {info->ui2_refcount, info->ui2_usecount};
}

CPersistentConnection::~CPersistentConnection() {
    // An exception leaving a destructor would end the program, so failures are only logged, and
    // the system's connection may then remain.
    try {
        if (Exists(remote_)) {
            logging::trace_t tr(logging::default_section(),
                                util::FormatKeepError("Deleting NetUse connection to share '%1'.", Ansi(remote_)));
            // USE_NOFORCE makes the deletion fail while files are open on the connection, instead
            // of cutting them off.
            const NET_API_STATUS status = NetUseDel(nullptr, remote_.data(), USE_NOFORCE);
            if (status != NERR_Success)
                throw exc::win_sys_exc_t("Failed to delete connection to share '%1'", Ansi(remote_), status);
            tr.ok();
        }
    } catch (const std::exception& e) {
        logging::default_section().error("~CPersistentConnection", e);
    }
}

// ---- CPersistentConnectionHolder -------------------------------------------------

void CPersistentConnectionHolder::Reconnect() {
    // The old object must go first. Its destructor deletes by remote name, so if it ran after
    // Create it would delete the new connection. If Create throws, connection_ stays null.
    connection_.reset();
    connection_ = CPersistentConnection::Create(remote_, credentials_);
}

// ---- CPersistentConnectionMngr ---------------------------------------------------

void CPersistentConnectionMngr::Acquire(const std::u16string& remote,
                                        const boost::shared_ptr<const CCredentials>& credentials) {
    boost::mutex::scoped_lock guard(lock_);
    if (holders_.find(remote) == holders_.end()) {
        auto holder = boost::make_shared<CPersistentConnectionHolder>(remote, credentials);
        // Connecting before the holder enters the map means that a failed first connection leaves
        // no entry behind.
        holder->Reconnect();
        if (!holders_.emplace(remote, holder).second)
            throw exc::runtime_exc_t("Connection to share already exists. Path: [%1]", Ansi(remote));
    }
    auto it = holders_.find(remote);
    if (it == holders_.end()) throw exc::runtime_exc_t("Connection to share doesn't exists. Path: [%1]", Ansi(remote));
    CPersistentConnectionHolder& holder = *it->second;
    // A holder whose reconnect failed earlier has no connection: it counts as one that vanished.
    if (!holder.connection() || !CPersistentConnection::Exists(holder.connection()->remote_name())) holder.Reconnect();
    // Counted last, so that an exception from the check or the reconnect leaves the count as it
    // was; a failed Acquire must not be paired with a Release.
    ++holder.users;
}

void CPersistentConnectionMngr::Release(const std::u16string& remote) {
    boost::mutex::scoped_lock guard(lock_);
    auto it = holders_.find(remote);
    // This happens in normal use: a sweep also drops holders with users when their connection
    // vanished, and those users still release later.
    if (it == holders_.end()) return;
    // A holder can remain with 0 users while the system still counts references to its connection,
    // so one release too many can get here. The check keeps the count from going negative.
    if (it->second->users == 0) throw exc::runtime_exc_t("Invalid persistent connection holder user counter");
    --it->second->users;
    // The count is already lowered at this point, and an exception from the sweep's queries does
    // not raise it again.
    RemoveUnused();
}

void CPersistentConnectionMngr::RemoveUnused() {
    for (auto it = holders_.begin(); it != holders_.end();) {
        const CPersistentConnectionHolder& holder = *it->second;
        const CPersistentConnection* connection = holder.connection();
        bool keep = false;
        if (connection) {
            // Without users the system's reference count decides, so a connection that something
            // still refers to is kept for a later sweep.
            const bool used = holder.users != 0 ||
                              CPersistentConnection::GetUseCounts(connection->remote_name()).first != 0;
            // Use alone does not save a holder. With 2 users and a vanished connection, used is
            // true but Exists is false, so the holder goes.
            keep = used && CPersistentConnection::Exists(connection->remote_name());
        }
        if (keep) {
            ++it;
            continue;
        }
        // Logged before the erase, because the names are read from the holder and connection that
        // the erase gives up.
        logging::default_section().info(
            util::FormatKeepError("Unused or stale connection removed. Share: [%1]",
                                  Ansi(connection ? connection->remote_name() : holder.remote_name())));
        // erase returns the next valid iterator; advancing the erased one would be undefined.
        it = holders_.erase(it);
    }
}

std::int32_t CPersistentConnectionMngr::UserCount(const std::u16string& remote) {
    boost::mutex::scoped_lock guard(lock_);
    auto it = holders_.find(remote);
    // -1 keeps "no holder" apart from a holder that currently has 0 users.
    return it == holders_.end() ? -1 : it->second->users;
}

std::size_t CPersistentConnectionMngr::HolderCount() {
    boost::mutex::scoped_lock guard(lock_);
    return holders_.size();
}

}  // namespace win::net
