/*
 * Raises the two errors of the memory device template; neither function returns, so the code after
 * a failed check is not reached.
 */
#include "Basekit/io/devices/mem_dev.h"

#include "Basekit/runtime/runtime_exc.h"

namespace io::detail {

void ThrowSeekOutOfBuffer(std::uint64_t size, std::uint64_t position, std::uint64_t requested) {
    throw exc::runtime_exc_t(
        "Failed to seek memory stream pointer : out of the buffer (buffer size '%1', current offset '%2', seek offset "
        "'%3').",
        size, position, requested);
}

void ThrowNoArray() { throw exc::runtime_exc_t("Memory device has no array."); }

}  // namespace io::detail
