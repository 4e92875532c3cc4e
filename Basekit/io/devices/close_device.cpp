#include "Basekit/io/devices/close_device.h"

#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/format.h"
#include "Basekit/runtime/type_name.h"

namespace io {

void CloseDevice(io_dev_ptr& device) {
    if (!device) return;
    if (auto* closeable = dynamic_cast<closeable_dev_t*>(device.get())) {
        closeable->close();
        device.reset();
        return;
    }
    io_dev_t& object = *device;
    logging::default_section().info(
        util::Format("IO device does not support close method. Type: [{}]", util::RuntimeClassName(typeid(object))));
}

void CloseAndReleaseDevice(io_dev_ptr& device) {
    if (device) CloseDevice(device);
    device.reset();
}

namespace {

// Inside a catch block: logs the failure being handled.
void LogCloseFailure() noexcept {
    try {
        throw;
    } catch (const std::exception& e) {
        logging::log_error_and_exception("Failed to close I/O device", e);
    } catch (...) {
        logging::default_section().error("Failed to close I/O device");
    }
}

// Closes and releases the pointer it holds when it goes, also while a failure
// of the first close is on its way out.
class release_guard_t {
public:
    explicit release_guard_t(io_dev_ptr& device) : device_(device) {}
    ~release_guard_t() noexcept(false) {
        if (std::uncaught_exceptions() > uncaught_) {
            // A throw from here would end the process: the second failure is logged.
            try {
                CloseAndReleaseDevice(device_);
            } catch (...) {
                LogCloseFailure();
            }
            device_.reset();
            return;
        }
        CloseAndReleaseDevice(device_);
    }

private:
    io_dev_ptr& device_;
    int uncaught_ = std::uncaught_exceptions();
};

}  // namespace

void CloseDeviceNoThrow(io_dev_ptr device) noexcept {
    try {
        io_dev_ptr copy = device;
        release_guard_t guard(copy);
        CloseDevice(copy);
    } catch (...) {
        LogCloseFailure();
    }
    device.reset();
}

}  // namespace io
