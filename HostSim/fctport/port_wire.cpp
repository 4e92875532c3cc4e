#include "HostSim/fctport/port_wire.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "HostSim/protocol/messages.h"

namespace hostsim::fct::wire {

namespace {

void PutU32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::uint32_t GetU32(std::string_view in) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])) << (8 * i);
    return v;
}

bool MakeAddress(const std::string& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

}  // namespace

std::string EncodePortRequest(std::uint32_t capacity, std::string_view message) {
    std::string out;
    out.reserve(4 + message.size());
    PutU32(out, capacity);
    out.append(message);
    return out;
}

bool DecodePortRequest(std::string_view payload, std::uint32_t& capacity, std::string_view& message) {
    if (payload.size() < 4) return false;
    capacity = GetU32(payload);
    message = payload.substr(4);
    return true;
}

std::string EncodeReply(std::int32_t hr, std::string_view bytes) {
    std::string out;
    out.reserve(4 + bytes.size());
    PutU32(out, static_cast<std::uint32_t>(hr));
    out.append(bytes);
    return out;
}

bool DecodeReply(std::string_view payload, std::int32_t& hr, std::string_view& bytes) {
    if (payload.size() < 4) return false;
    hr = static_cast<std::int32_t>(GetU32(payload));
    bytes = payload.substr(4);
    return true;
}

bool ReadReply(int fd, std::int32_t& hr, char* out, std::size_t capacity, std::size_t& size) {
    char head[8];
    if (!hostsim::wire::ReadAll(fd, head, 4)) return false;
    const std::uint32_t length = GetU32(std::string_view(head, 4));
    if (length < 4 || length > hostsim::wire::kMaxFrame || !hostsim::wire::ReadAll(fd, head + 4, 4)) return false;
    hr = static_cast<std::int32_t>(GetU32(std::string_view(head + 4, 4)));
    size = length - 4;
    if (hr >= 0 && size <= capacity) return size == 0 || hostsim::wire::ReadAll(fd, out, size);
    char skip[4096];
    for (std::size_t left = size; left > 0;) {
        const std::size_t take = std::min(left, sizeof skip);
        if (!hostsim::wire::ReadAll(fd, skip, take)) return false;
        left -= take;
    }
    return true;
}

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
    sockaddr_un addr;
    if (!MakeAddress(path, addr)) {
        error = "socket path too long: " + path;
        return -1;
    }
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    if (ec) {
        error = "cannot create the folder of " + path + ": " + ec.message();
        return -1;
    }
    if (int probe = ConnectSocket(path); probe >= 0) {
        ::close(probe);
        error = "a process already serves " + path;
        return -1;
    }
    ::unlink(path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
        error = "cannot listen on " + path + ": " + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace hostsim::fct::wire
