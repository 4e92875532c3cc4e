#include "Basekit/crypto/cs/byte_array.h"

#include <cstring>

#include <boost/make_shared.hpp>

#include "Basekit/runtime/runtime_exc.h"

namespace cs {

ByteArray::ByteArray(std::int32_t size) {
    if (size < 0) throw exc::runtime_exc_t("ByteArray::ByteArray(): Incorreect parameter <size: less than zero>");
    bytes_.assign(static_cast<std::size_t>(size), 0);
}

boost::shared_ptr<ByteArray> ByteArray::Create(const void* data, std::int32_t size) {
    if (!data) throw exc::runtime_exc_t("ByteArray::Create(): Incorrect parameter <data: {null}>");
    auto array = boost::make_shared<ByteArray>(size);
    if (size > 0) std::memcpy(array->Data(), data, static_cast<std::size_t>(size));
    return array;
}

}  // namespace cs
