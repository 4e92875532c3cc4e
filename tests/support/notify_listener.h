#pragma once
// A Python listener of the service manager's notification socket for tests of
// service processes: it binds a socket in a private folder, and a child
// started while the listener lives finds it in NOTIFY_SOCKET.
#include <map>
#include <string>
#include <vector>

namespace korvo::test {

class NotifyListener {
public:
    // Starts the listener and waits until its socket is bound; sets NOTIFY_SOCKET for this process's children.
    NotifyListener();
    // Ends the listener and takes NOTIFY_SOCKET back.
    ~NotifyListener();
    NotifyListener(const NotifyListener&) = delete;
    NotifyListener& operator=(const NotifyListener&) = delete;

    const std::string& SocketPath() const { return socket_; }

    // The datagrams received so far, each as its assignments (a line that was no assignment under "!BAD").
    using Datagram = std::multimap<std::string, std::string>;
    std::vector<Datagram> Datagrams() const;
    // Waits up to timeoutMs for a datagram holding key=value; true when one came.
    bool WaitFor(const std::string& key, const std::string& value, int timeoutMs = 60000) const;
    // Every datagram as text ("KEY=VALUE,KEY=VALUE;..."), for failure messages.
    std::string Text() const;

private:
    std::string folder_;
    std::string socket_;
    std::string output_;
    int pid_ = -1;
};

}  // namespace korvo::test
