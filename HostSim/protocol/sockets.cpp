#include "HostSim/protocol/sockets.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace hostsim::wire {

namespace {

bool MakeAddress(const std::string& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

}  // namespace

int ConnectSocket(const std::string& path) {
    sockaddr_un addr;
    if (!MakeAddress(path, addr)) return -1;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    while (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno == EINTR) continue;
        ::close(fd);
        return -1;
    }
    return fd;
}

int ListenSocket(const std::string& path, std::string& error) {
    const std::string tmp = path + ".new." + std::to_string(::getpid());
    sockaddr_un addr, tmpAddr;
    if (!MakeAddress(path, addr) || !MakeAddress(tmp, tmpAddr)) {
        error = "socket path too long: " + path;
        return -1;
    }
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    if (ec) {
        error = "cannot create the folder of " + path + ": " + ec.message();
        return -1;
    }
    // A socket that answers belongs to a live server; one that does not is stale.
    if (int probe = ConnectSocket(path); probe >= 0) {
        ::close(probe);
        error = "a HostSim process already serves " + path;
        return -1;
    }
    ::unlink(path.c_str());
    ::unlink(tmp.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&tmpAddr), sizeof tmpAddr) != 0 || ::listen(fd, 128) != 0 ||
        ::rename(tmp.c_str(), path.c_str()) != 0) {
        error = "cannot listen on " + path + ": " + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        return -1;
    }
    return fd;
}

}  // namespace hostsim::wire
