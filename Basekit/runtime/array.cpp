/*
 * Turns a failed index check into an exc::runtime_exc_t whose text carries the index and the size,
 * both widened for formatting.
 */
#include "Basekit/runtime/array.h"

#include "Basekit/runtime/exceptions.h"

namespace cnt::detail {

void ThrowOutOfBound(std::size_t index, std::size_t size) {
    throw exc::runtime_exc_t("Out of the array bound. Index of the requested array element: [%1]. Array size: [%2].",
                             static_cast<unsigned long long>(index), static_cast<unsigned long long>(size));
}

}  // namespace cnt::detail
