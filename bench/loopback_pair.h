#pragma once
// Two socket devices at the ends of one loopback TCP connection.
#include <winsock2.h>

#include <boost/make_shared.hpp>

#include <utility>

#include "Basekit/net/socket_dev.h"

namespace bench_net {

// Empty devices when the connection cannot be made.
inline std::pair<io::socket_dev_ptr, io::socket_dev_ptr> LoopbackPair() {
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener, 1);
    int n = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n);
    SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        closesocket(client);
        closesocket(listener);
        return {};
    }
    auto server = boost::make_shared<io::socket_dev_t>(accept(listener, nullptr, nullptr));
    closesocket(listener);
    return {server, boost::make_shared<io::socket_dev_t>(client)};
}

}  // namespace bench_net
