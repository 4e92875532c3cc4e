#pragma once
// Typed binary messages: an ordered set of typed values under 32-bit keys.
//
//   auto msg = boost::make_shared<io::message::CGenericMessage>();
//   msg->Set(5, boost::make_shared<io::message::UInt32>(42));
//   msg->Write(stream, pool);            // one header block, then the blobs
//   auto back = io::message::CGenericMessage::Deserialize(stream, pool);
//
// Body: 0xEE, L (bytes of the header block after L), class identifier
// 0x7783710F, item count N, N entries (key, type code, value) in ascending key
// order; after the header block the bytes of each Blob, as a uint32 length
// and the bytes, in the same order.
#include <cstdint>
#include <map>
#include <string>

#include <boost/shared_ptr.hpp>
#include <windows.h>

#include "Basekit/io/block/bufs_pool.h"
#include "Basekit/io/streams/binary_stream.h"

namespace io::message {

using bin_stream_t = basic_binary_stream_tt<io_dev_redirector_t>;
using io::block::bufs_pool_ptr;

struct SMessageHeader {
    std::int32_t class_id = 0;
    std::uint64_t sequence = 0;
};

class IMessage {
public:
    virtual ~IMessage() = default;
    virtual std::int32_t GetClass() const = 0;
    virtual SMessageHeader GetHeader() const = 0;
    // Writes the message body.
    virtual void Write(bin_stream_t& stream, const bufs_pool_ptr& pool) const = 0;
    virtual std::string ToString() const { return DescribeHeader(GetHeader()); }

    // "Class: <name>, Sequence: <sequence>".
    static std::string DescribeHeader(const SMessageHeader& header);
};

using message_ptr = boost::shared_ptr<IMessage>;

// The name of a message class; "Unknown message class (<class>)" for others.
std::string GetMessageClassName(std::int32_t classId);

class CSerializationStream;

class IMessageData {
public:
    virtual ~IMessageData() = default;
    virtual std::uint8_t GetType() const = 0;
    // Bytes the item occupies in a header block.
    virtual std::uint32_t GetSize() const = 0;
    virtual void Write(bin_stream_t& stream) const = 0;
    virtual void Write(CSerializationStream& stream) const = 0;
    virtual void Read(bin_stream_t& stream) = 0;
    virtual void Read(CSerializationStream& stream) = 0;
    virtual std::string ToString() const = 0;
};

using data_ptr = boost::shared_ptr<IMessageData>;

// A byte block in a pooled buffer; its bytes travel after the header block.
class Blob : public IMessageData {
public:
    static constexpr std::uint64_t kMaxLength = 0x7FFFFFFB;  // exclusive

    explicit Blob(bufs_pool_ptr pool);
    // Fill mode 1 zeroes the n bytes; others leave them as leased.
    Blob(std::uint64_t n, int fillMode, bufs_pool_ptr pool);
    Blob(const Blob&) = delete;
    Blob& operator=(const Blob&) = delete;

    std::uint8_t GetType() const override { return 1; }
    std::uint32_t GetSize() const override { return static_cast<std::uint32_t>(length_) + 4; }
    void Write(bin_stream_t& stream) const override;
    void Write(CSerializationStream& stream) const override;
    void Read(bin_stream_t& stream) override;
    void Read(CSerializationStream& stream) override;
    std::string ToString() const override;

    void Resize(std::uint64_t n);
    std::uint64_t length() const noexcept { return length_; }
    std::uint8_t* data() noexcept { return storage_ ? storage_->GetData() : nullptr; }
    const std::uint8_t* data() const noexcept {
        return storage_ ? static_cast<const buffers::IConstDataBuffer&>(*storage_).GetData() : nullptr;
    }

    // Reads n bytes from `stream` into the blob, growing it as the bytes
    // arrive, so a length no bytes follow does not allocate ahead of them.
    void ReadBytes(bin_stream_t& stream, std::uint64_t n);

private:
    bufs_pool_ptr pool_;
    boost::shared_ptr<io::block::CPooledBuf> storage_;
    std::uint64_t length_ = 0;
};

// A bounded cursor over one blob.
class CSerializationStream {
public:
    explicit CSerializationStream(boost::shared_ptr<Blob> data);
    void Write(const void* data, std::int32_t n);
    void Read(void* buffer, std::int32_t n);
    std::int32_t remaining() const noexcept { return capacity_ - used_; }

private:
    boost::shared_ptr<Blob> data_;
    std::uint8_t* cursor_;
    std::int32_t used_ = 0;
    std::int32_t capacity_;
};

// The fixed-width items: value type T travels as `Width` little-endian bytes.
template <class Derived, std::uint8_t Code, class T>
class CMessageDataNumeric : public IMessageData {
public:
    CMessageDataNumeric() = default;
    explicit CMessageDataNumeric(T value) : value_(value) {}

    std::uint8_t GetType() const override { return Code; }
    std::uint32_t GetSize() const override { return sizeof(T); }
    void Write(bin_stream_t& stream) const override { stream.write_exact(&value_, sizeof(T)); }
    void Write(CSerializationStream& stream) const override { stream.Write(&value_, sizeof(T)); }
    void Read(bin_stream_t& stream) override { stream.read_exact(&value_, sizeof(T)); }
    void Read(CSerializationStream& stream) override { stream.Read(&value_, sizeof(T)); }
    std::string ToString() const override;

    T value() const noexcept { return value_; }
    void set_value(T value) noexcept { value_ = value; }

private:
    T value_{};
};

#define KORVO_MESSAGE_NUMERIC(Name, Code, T)                           \
    class Name : public CMessageDataNumeric<Name, Code, T> {           \
    public:                                                            \
        using CMessageDataNumeric<Name, Code, T>::CMessageDataNumeric; \
        Name() = default;                                              \
    }
KORVO_MESSAGE_NUMERIC(Int8, 2, std::int8_t);
KORVO_MESSAGE_NUMERIC(UInt8, 3, std::uint8_t);
KORVO_MESSAGE_NUMERIC(Int16, 4, std::int16_t);
KORVO_MESSAGE_NUMERIC(UInt16, 5, std::uint16_t);
KORVO_MESSAGE_NUMERIC(Int32, 6, std::int32_t);
KORVO_MESSAGE_NUMERIC(UInt32, 7, std::uint32_t);
KORVO_MESSAGE_NUMERIC(Int64, 8, std::int64_t);
KORVO_MESSAGE_NUMERIC(UInt64, 9, std::uint64_t);
KORVO_MESSAGE_NUMERIC(Float32, 10, float);
KORVO_MESSAGE_NUMERIC(Float64, 11, double);
KORVO_MESSAGE_NUMERIC(Boolean, 15, bool);
KORVO_MESSAGE_NUMERIC(Time, 16, std::uint64_t);
#undef KORVO_MESSAGE_NUMERIC

class String : public IMessageData {
public:
    String() = default;
    explicit String(std::string value) : value_(std::move(value)) {}
    std::uint8_t GetType() const override { return 12; }
    std::uint32_t GetSize() const override { return static_cast<std::uint32_t>(value_.size()) + 4; }
    void Write(bin_stream_t& stream) const override;
    void Write(CSerializationStream& stream) const override;
    void Read(bin_stream_t& stream) override;
    void Read(CSerializationStream& stream) override;
    std::string ToString() const override { return "(String) \"" + value_ + "\""; }
    const std::string& value() const noexcept { return value_; }

private:
    std::string value_;
};

class WString : public IMessageData {
public:
    WString() = default;
    explicit WString(std::u16string value) : value_(std::move(value)) {}
    std::uint8_t GetType() const override { return 13; }
    std::uint32_t GetSize() const override { return static_cast<std::uint32_t>(value_.size() * 2) + 4; }
    void Write(bin_stream_t& stream) const override;
    void Write(CSerializationStream& stream) const override;
    void Read(bin_stream_t& stream) override;
    void Read(CSerializationStream& stream) override;
    std::string ToString() const override;
    const std::u16string& value() const noexcept { return value_; }

private:
    std::u16string value_;
};

class Guid : public IMessageData {
public:
    Guid() = default;
    explicit Guid(const GUID& value) : value_(value) {}
    std::uint8_t GetType() const override { return 14; }
    std::uint32_t GetSize() const override { return 16; }
    void Write(bin_stream_t& stream) const override;
    void Write(CSerializationStream& stream) const override;
    void Read(bin_stream_t& stream) override;
    void Read(CSerializationStream& stream) override;
    std::string ToString() const override;
    const GUID& value() const noexcept { return value_; }

private:
    GUID value_{};
};

class CGenericMessage : public IMessage {
public:
    static constexpr std::uint8_t kMarker = 0xEE;
    static constexpr std::uint32_t kClassIdentifier = 0x7783710F;

    std::int32_t GetClass() const override { return 0; }
    SMessageHeader GetHeader() const override { return SMessageHeader{0, 0}; }
    void Write(bin_stream_t& stream, const bufs_pool_ptr& pool) const override;

    // Inserts or replaces the item under `key`.
    void Set(std::uint32_t key, data_ptr value);
    const std::map<std::uint32_t, data_ptr>& items() const noexcept { return items_; }

    // Null when the stream does not start with a generic body (one byte read).
    static boost::shared_ptr<CGenericMessage> Deserialize(bin_stream_t& stream, const bufs_pool_ptr& pool);
    static data_ptr CreateDataItemByType(std::uint8_t type, const bufs_pool_ptr& pool);

private:
    std::map<std::uint32_t, data_ptr> items_;
};

}  // namespace io::message
