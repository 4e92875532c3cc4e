/*
 * Turns the body behind an already parsed header into a message. The context finds the factory
 * under its lock, while reading runs outside that lock in the factory, which picks the reader by
 * class id. An exception message stays a block of raw bytes here and is not decoded.
 */
#include "Basekit/io/message/deserialization_context.h"

#include <cstring>

#include <boost/make_shared.hpp>
#include <boost/thread/lock_guard.hpp>

#include "Basekit/exc/numeric_cast.h"
#include "Basekit/runtime/rethrow.h"
#include "Basekit/runtime/runtime_exc.h"

namespace io::message {

// The class is tested here too, since one object serves both ids and can be called with another.
// When the body does not start with the generic marker, the result is a null pointer, not an
// exception.
message_ptr CGenericMessageFactory::Deserialize(const SMessageHeader& header, bin_stream_t& stream,
                                                const bufs_pool_ptr& pool) {
    try {
        if (header.class_id == 0) {
            if (header.sequence != 0)
                throw exc::runtime_exc_t("Invalid generic message sequence number: " + std::to_string(header.sequence));
            return CGenericMessage::Deserialize(stream, pool);
        }
        if (header.class_id == 1) return CExceptionMessage::Deserialize(stream, header.sequence, pool);
        throw exc::runtime_exc_t("Invalid message class: " + GetMessageClassName(header.class_id));
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to deserialize generic message", e);
    }
}

void CExceptionMessage::Write(bin_stream_t& stream, const bufs_pool_ptr&) const {
    // Null bytes are written like an empty array: a count of 0 and nothing after it.
    const std::size_t n = bytes_ ? bytes_->size() : 0;
    stream.write_uint32(util::NumericCastToUInt32(n));
    if (n != 0) stream.write_exact(bytes_->data(), n);
}

boost::shared_ptr<CExceptionMessage> CExceptionMessage::Deserialize(bin_stream_t& stream, std::uint64_t sequence,
                                                                    const bufs_pool_ptr& pool) {
    std::uint32_t n = 0;
    stream.read_exact(&n, sizeof(n));
    // The bytes are read into a blob that grows as they arrive, so a count
    // no bytes follow does not allocate ahead of them.
    Blob staging(pool);
    staging.ReadBytes(stream, n);
    // The pool's array is requested once the n bytes have really arrived.
    auto bytes = pool->acquire(n);
    bytes->resize(n);
    if (n != 0) std::memcpy(bytes->data(), staging.data(), n);
    return boost::make_shared<CExceptionMessage>(std::move(bytes), sequence);
}

CMessageDeserializationContext::CMessageDeserializationContext() {
    auto generic = boost::make_shared<CGenericMessageFactory>();
    factories_[0] = generic;
    factories_[1] = generic;
}

boost::shared_ptr<IMessageFactory> CMessageDeserializationContext::GetFactory(std::uint32_t classId) {
    // The lock covers the lookup; the returned shared pointer keeps the factory alive after it is
    // released.
    boost::lock_guard<boost::mutex> guard(lock_);
    const auto it = factories_.find(classId);
    return it == factories_.end() ? boost::shared_ptr<IMessageFactory>() : it->second;
}

}  // namespace io::message
