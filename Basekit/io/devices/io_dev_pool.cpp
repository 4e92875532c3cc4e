#include "Basekit/io/devices/io_dev_pool.h"

namespace io {

io_dev_pool_t::io_dev_pool_t(boost::shared_ptr<void> owner, std::int32_t id) : owner_(std::move(owner)), id_(id) {}

}  // namespace io
