#pragma once
// An optional interface of a device (found by a dynamic cast from io_dev_t):
// reads that take what has arrived without waiting, and the wait for more as
// a call of its own. A reader above it that keeps a buffer only while it has
// bytes to decode holds none while its peer is silent.
#include <cstddef>

namespace io {

class arrival_read_dev_t {
public:
    virtual ~arrival_read_dev_t() = default;
    // Up to n bytes of what has arrived, without waiting; 0 when nothing has
    // yet. A device that ended or failed throws what its Read throws.
    virtual std::size_t ReadArrived(void* buffer, std::size_t n) = 0;
    // Returns once bytes have arrived, or the device ended, failed or was
    // closed (the next ReadArrived tells which); waits as long as Read would.
    virtual void WaitForArrival() = 0;
};

}  // namespace io
