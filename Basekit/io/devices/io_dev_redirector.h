#pragma once
// A device that hands every call to another device, which it keeps alive. The
// base of the binary streams.
#include <utility>

#include "Basekit/io/devices/io_dev.h"

namespace io {

class io_dev_redirector_t : public io_dev_t {
public:
    explicit io_dev_redirector_t(io_dev_ptr target) : target_(std::move(target)) {}

    std::size_t Read(void* buffer, std::size_t n) override { return target_->Read(buffer, n); }
    std::size_t Write(const void* data, std::size_t n) override { return target_->Write(data, n); }

    const io_dev_ptr& target() const noexcept { return target_; }

private:
    io_dev_ptr target_;
};

}  // namespace io
