#pragma once
// The debugger-output receiver: every entry goes to the debugger and, when
// "ExtLogEnabled" under HKLM "SOFTWARE\Korvo\Korvo NFS" (32-bit view) says so,
// as one UDP datagram to "ExtLogHost":"ExtLogPort" (default 127.0.0.1:37183).
// The settings are read once, when the socket is first created.
#include <cstdint>
#include <memory>
#include <string>

#include <winsock2.h>

#include "Basekit/logging/log_receiver.h"

namespace logging::receiver {

class COutputDebugStringLog : public log_file_t {
public:
    COutputDebugStringLog();
    ~COutputDebugStringLog() override;
    COutputDebugStringLog(const COutputDebugStringLog&) = delete;
    COutputDebugStringLog& operator=(const COutputDebugStringLog&) = delete;

    void write(const std::string& entry) override;
    std::string path() const override { return path_; }
    std::string line_ending() const override { return lineEnding_; }
    std::uint64_t size() const override { return 0; }
    void compress_into(std::shared_ptr<util::zip_writer_t>) override {}

    // Reads the copy settings; every failure keeps the default of its field.
    void read_ext_log_settings() noexcept;

    bool copy_enabled() const noexcept { return copyEnabled_; }
    const sockaddr_in& destination() const noexcept { return destination_; }

private:
    std::string path_;
    std::string lineEnding_ = "\n";
    bool copyEnabled_ = false;
    sockaddr_in destination_{};
    SOCKET socket_ = INVALID_SOCKET;
};

}  // namespace logging::receiver
