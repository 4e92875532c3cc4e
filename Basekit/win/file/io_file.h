#pragma once
// IIoFile: an open file as the rest of the system sees it.
#include <cstdint>
#include <string>

class IIoFile {
public:
    virtual ~IIoFile() = default;
    // The file's path, UTF-8.
    virtual std::string path() const = 0;
    // The size in bytes.
    virtual std::uint64_t size() = 0;
    // Writes all `count` bytes or throws.
    virtual void write(std::uint64_t count, const void* data) = 0;
    // Reads up to `count` bytes; 0 at the end of a synchronous file.
    virtual std::uint32_t read(void* buffer, std::uint64_t count) = 0;

    // Reads the whole file into `buffer` of `capacity` bytes; returns the bytes
    // read. A file larger than the buffer, or one that grows past it while it
    // is read, throws exc::runtime_exc_t.
    std::uint64_t ReadAll(void* buffer, std::uint64_t capacity);
};
