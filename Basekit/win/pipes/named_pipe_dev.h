#pragma once
// A two-way byte-stream device made of two one-way named pipes served by this
// process. The client, on the same host, opens "<base>_client_to_server" first
// and writes into it, then opens "<base>_server_to_client" and reads from it.
//
//   auto dev = boost::make_shared<win::pipes::CNamedPipeDev>("\\\\.\\pipe\\local-42");
//   std::size_t n = dev->Read(buffer, 16);   // 16, or 0 once closed or the client has gone
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/thread/shared_mutex.hpp>

#include "Basekit/io/devices/io_dev.h"
#include "Basekit/win/pipes/pipe_handler.h"

namespace win::pipes {

// The waits of a connection, with the values the system uses.
struct SPipeConnectionTimes {
    // How long construction waits for the client.
    std::int32_t clientWaitMs = static_cast<std::int32_t>(kNoDeadlineMs);
    // How long a close lets the client read what is left before pending I/O is cancelled.
    std::uint32_t flushDeadlineMs = 10000;
};

// The suffixes of the two pipes of a device.
const std::string& ClientToServerSuffix();
const std::string& ServerToClientSuffix();

// One direction of a device: the server end of one pipe, created and connected
// by the constructor, read or written in exact byte counts.
class CNamedPipeConnection {
public:
    static constexpr std::int32_t kReadSide = 0;
    static constexpr std::int32_t kWriteSide = 1;

    // Creates the pipe `path` (UTF-8) and returns once a client has connected.
    CNamedPipeConnection(std::int32_t direction, const std::string& path,
                         const SPipeConnectionTimes& times = SPipeConnectionTimes());
    ~CNamedPipeConnection();
    CNamedPipeConnection(const CNamedPipeConnection&) = delete;
    CNamedPipeConnection& operator=(const CNamedPipeConnection&) = delete;

    // n when exactly n bytes were transferred; 0 when closed or the client has gone.
    std::size_t Read(void* buffer, std::size_t n);
    std::size_t Write(const void* data, std::size_t n);
    // Stops a transfer in progress, lets the client read what is left (bounded by
    // the flush deadline) and disconnects it. Closing again only sets the stop event.
    void Close();
    // Never raises.
    void FlushWithDeadline() noexcept;

    const std::string& Path() const { return path_; }

private:
    std::int32_t direction_;
    std::string path_;
    SPipeConnectionTimes times_;
    event_ptr stop_;
    std::shared_ptr<CPipeHandler> handler_;
    boost::shared_mutex lock_;
};

class CNamedPipeDev : public ::io::io_dev_t, public ::io::closeable_dev_t {
public:
    // Returns once the client has connected to both pipes of `basePath` (UTF-8).
    explicit CNamedPipeDev(const std::string& basePath, const SPipeConnectionTimes& times = SPipeConnectionTimes());
    ~CNamedPipeDev() override;

    std::size_t Read(void* buffer, std::size_t n) override;
    std::size_t Write(const void* data, std::size_t n) override;
    // Closes the read connection, then the write connection; a failure is raised.
    void close() override;

private:
    std::unique_ptr<CNamedPipeConnection> read_;
    std::unique_ptr<CNamedPipeConnection> write_;
};

}  // namespace win::pipes
