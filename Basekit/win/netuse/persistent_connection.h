#pragma once
// Share connections of the NetUse kind of share context: while impersonation
// sessions on such a context run, a Windows share connection (as "net use"
// makes it) with the context's credentials exists for the share.
//
// The process-wide manager, reached through the singleton manager, keeps one
// holder per remote name ("\\server\share" or "\\server"); names are compared
// by their UTF-16 units, so two spellings of one share are two holders. A
// holder owns the connection and counts the sessions that use it. Sessions
// acquire when they begin and release when they end; a release sweeps away
// holders that nobody uses any more and those whose connection vanished.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include <windows.h>

#include "Basekit/win/netuse/credentials.h"

namespace win::net {

// "domain\user" -> (domain, user): a domain that is an IPv6 address in its
// UNC host form; without a "\" the domain is "." and the user the whole text.
std::pair<std::u16string, std::u16string> SplitAccountName(const std::u16string& account);
std::u16string GetAccountDomain(const std::u16string& account);
std::u16string GetAccountUser(const std::u16string& account);

// One share connection; destroying it deletes the connection when it still exists.
class CPersistentConnection {
public:
    // Makes the connection (NetUseAdd); throws exc::win_sys_exc_t
    // "Failed to create NetUse connection to share '%1'" with the NetUse code.
    static std::unique_ptr<CPersistentConnection> Create(const std::u16string& remote,
                                                         const boost::shared_ptr<const CCredentials>& credentials);
    // Whether the system has a connection of that name.
    static bool Exists(const std::u16string& remote);
    // The reference count and the use count of the connection; both 0 when there is none.
    static std::pair<DWORD, DWORD> GetUseCounts(const std::u16string& remote);

    explicit CPersistentConnection(std::u16string remote) : remote_(std::move(remote)) {}
    ~CPersistentConnection();
    CPersistentConnection(const CPersistentConnection&) = delete;
    CPersistentConnection& operator=(const CPersistentConnection&) = delete;

    const std::u16string& remote_name() const noexcept { return remote_; }

private:
    std::u16string remote_;
};

class CPersistentConnectionHolder {
public:
    CPersistentConnectionHolder(std::u16string remote, boost::shared_ptr<const CCredentials> credentials)
        : remote_(std::move(remote)), credentials_(std::move(credentials)) {}

    // Destroys the current connection, then makes a new one with the holder's
    // credentials; when that fails the holder keeps no connection.
    void Reconnect();

    const std::u16string& remote_name() const noexcept { return remote_; }
    const CPersistentConnection* connection() const noexcept { return connection_.get(); }
    std::int32_t users = 0;

private:
    std::u16string remote_;
    boost::shared_ptr<const CCredentials> credentials_;
    std::unique_ptr<CPersistentConnection> connection_;
};

class CPersistentConnectionMngr {
public:
    CPersistentConnectionMngr() = default;
    CPersistentConnectionMngr(const CPersistentConnectionMngr&) = delete;
    CPersistentConnectionMngr& operator=(const CPersistentConnectionMngr&) = delete;

    // Ensures a live connection for the name and counts one more user. The
    // first acquire of a name keeps its credentials for the holder's life.
    void Acquire(const std::u16string& remote, const boost::shared_ptr<const CCredentials>& credentials);
    // Counts one user less and sweeps; a name without holder is ignored.
    void Release(const std::u16string& remote);

    // For inspection: the users of a name's holder (-1 without holder), and the number of holders.
    std::int32_t UserCount(const std::u16string& remote);
    std::size_t HolderCount();

private:
    void RemoveUnused();  // under lock_

    boost::mutex lock_;  // not recursive; held across the network calls
    std::map<std::u16string, boost::shared_ptr<CPersistentConnectionHolder>> holders_;
};

}  // namespace win::net
