#pragma once
// Byte buffers as their users see them: a read-only view and a resizable one.
#include <cstdint>

namespace buffers {

class IConstDataBuffer {
public:
    virtual ~IConstDataBuffer() = default;
    // The first byte, or null when the buffer holds no storage.
    virtual const std::uint8_t* GetData() const = 0;
    // The logical size in bytes.
    virtual std::uint64_t GetSize() const = 0;
};

class IDataBuffer : public IConstDataBuffer {
public:
    using IConstDataBuffer::GetData;
    virtual std::uint8_t* GetData() = 0;
    // Sets the logical size; the bytes kept keep their values.
    virtual void Resize(std::uint64_t size) = 0;
};

}  // namespace buffers
