#pragma once
// The server's side of moving a local client's connection into shared memory.
//
// Over the connection's device (little-endian): the server sends its u32
// process id and reads the client's; it creates the rings of a new name
// "SharedMemDev_{guid}" and acknowledges (negatively with the error text when
// that fails); then it sends the name (u32 length and bytes) and the u64 ring
// capacity, and reads the client's acknowledgement.
#include <cstdint>

#include <boost/shared_ptr.hpp>

#include "Basekit/io/devices/io_dev.h"
#include "Basekit/net/shmem/shared_mem.h"

namespace win::io {

// Failures get "Failed to accept shared memory connection.".
boost::shared_ptr<CSharedMemIoDev> AcceptSharedMemConnection(const ::io::io_dev_ptr& connection,
                                                             std::uint64_t bufferSize);

}  // namespace win::io
