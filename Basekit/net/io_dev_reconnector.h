#pragma once
// How a reconnectable channel obtains a replacement for its broken device.
#include <boost/shared_ptr.hpp>

#include "Basekit/io/devices/io_dev.h"
#include "Basekit/runtime/exc_base.h"

namespace io {

class io_dev_reconnector_t {
public:
    // Blocks until a replacement device is available and stores it in `device`, or throws.
    virtual io_dev_ptr& reconnect(io_dev_ptr& device) = 0;
    // Whether the channel may try to recover from this failure.
    virtual bool is_recoverable(const boost::shared_ptr<exc::exc_base_t>& failure) = 0;
    virtual ~io_dev_reconnector_t() = default;
};

}  // namespace io
