#pragma once
// The Unix stream sockets under the host root on which local processes reach
// the HostSim process: the WMI server's, the driver port's and the filter
// manager's. What travels on them is frames (messages.h: ReadFrame, WriteFrame).
#include <string>

namespace hostsim::wire {

// Connects a stream socket to `path`; the descriptor (close-on-exec), or -1.
int ConnectSocket(const std::string& path);
// Listens on `path`; the descriptor (close-on-exec), or -1 with `error` set.
// Creates the socket's folder; a stale socket left by a dead server is
// replaced, a live one is an error. The socket is bound under a name of its
// own and renamed once it listens, so a client that finds it can connect.
int ListenSocket(const std::string& path, std::string& error);

}  // namespace hostsim::wire
