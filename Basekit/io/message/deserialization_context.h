#pragma once
// Message classes and the registry from message class to the factory that
// reads messages of that class. The common-library context owns one registry;
// the generic factory serves the classes 0 (generic message) and 1 (exception
// message).
//
//   auto factory = ctx.GetFactory(header.class_id);
//   if (factory) message = factory->Deserialize(header, stream, pool);
#include <cstdint>
#include <map>

#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include "Basekit/io/message/message.h"
#include "Basekit/runtime/array.h"

namespace io::message {

class IMessageFactory {
public:
    virtual ~IMessageFactory() = default;
    virtual message_ptr Deserialize(const SMessageHeader& header, bin_stream_t& stream, const bufs_pool_ptr& pool) = 0;
};

// Reads generic messages (class 0, sequence 0) and exception messages (class 1).
// Every failure gains the trace entry "Failed to deserialize generic message".
class CGenericMessageFactory : public IMessageFactory {
public:
    message_ptr Deserialize(const SMessageHeader& header, bin_stream_t& stream, const bufs_pool_ptr& pool) override;
};

// One exception in its byte stream form: a uint32 count, then the bytes.
class CExceptionMessage : public IMessage {
public:
    CExceptionMessage(boost::shared_ptr<cnt::array_t<std::uint8_t>> bytes, std::uint64_t sequence)
        : bytes_(std::move(bytes)), sequence_(sequence) {}

    std::int32_t GetClass() const override { return 1; }
    SMessageHeader GetHeader() const override { return SMessageHeader{1, sequence_}; }
    void Write(bin_stream_t& stream, const bufs_pool_ptr& pool) const override;

    const boost::shared_ptr<cnt::array_t<std::uint8_t>>& bytes() const noexcept { return bytes_; }

    static boost::shared_ptr<CExceptionMessage> Deserialize(bin_stream_t& stream, std::uint64_t sequence,
                                                            const bufs_pool_ptr& pool);

private:
    boost::shared_ptr<cnt::array_t<std::uint8_t>> bytes_;
    std::uint64_t sequence_;
};

class CMessageDeserializationContext {
public:
    // Registers one generic factory under the classes 0 and 1.
    CMessageDeserializationContext();
    CMessageDeserializationContext(const CMessageDeserializationContext&) = delete;
    CMessageDeserializationContext& operator=(const CMessageDeserializationContext&) = delete;

    // The factory of a message class; null when none is registered.
    boost::shared_ptr<IMessageFactory> GetFactory(std::uint32_t classId);

private:
    boost::mutex lock_;
    std::map<std::uint32_t, boost::shared_ptr<IMessageFactory>> factories_;
};

}  // namespace io::message
