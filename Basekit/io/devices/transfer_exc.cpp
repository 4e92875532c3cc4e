/*
 * Puts the byte counts of an incomplete transfer into the error text: the count moved is passed
 * first and fills %1, the count expected fills %2.
 */
#include "Basekit/io/devices/transfer_exc.h"

#include "Basekit/runtime/runtime_exc.h"

namespace io {

void ThrowShortRead(std::uint64_t received, std::uint64_t expected) {
    throw exc::runtime_exc_t(
        "Failed to retrieve value from the binary stream: received less bytes (%1) than expected (%2).", received,
        expected);
}

void ThrowShortWrite(std::uint64_t written, std::uint64_t expected) {
    throw exc::runtime_exc_t("Failed to write value to the binary stream: written less bytes (%1) than expected (%2).",
                             written, expected);
}

}  // namespace io
