#pragma once
// Connections of local clients over two shared-memory rings.
//
// Each ring is a single-reader, single-writer byte queue in a named mapping of
// capacity + 64 bytes: a 64-bit control word at offset 0 (read position in bits
// 0-30, "reader waits" in bit 31, write position in bits 32-62, "writer waits"
// in bit 63), 56 reserved bytes, then the data. The two sides touch the word
// only by compare-and-swap; a side that must wait announces it in its bit and
// sleeps on the ring's data-available or space-available event, watching the
// connection's close event and the peer's process as well. The server writes
// into "<name>_ForwardBuf" and reads from "<name>_BackwardBuf".
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include <windows.h>

#include "Basekit/io/devices/io_dev.h"
#include "Basekit/synch/win_handle.h"

namespace win {

// A whole mapping of the paging file, mapped once; unmapped and closed on destruction.
class win_shared_mem_t {
public:
    // Creates (or opens) the named mapping of `size` bytes and maps it.
    win_shared_mem_t(const std::string& name, std::uint32_t size);
    ~win_shared_mem_t();
    win_shared_mem_t(const win_shared_mem_t&) = delete;
    win_shared_mem_t& operator=(const win_shared_mem_t&) = delete;

    char* view() const { return view_; }
    std::uint32_t size() const { return size_; }

private:
    win_handle_t mapping_;
    char* view_ = nullptr;
    std::uint32_t size_ = 0;
};

}  // namespace win

namespace win::io {

namespace sharedmemdev {

constexpr std::size_t kRingHeaderSize = 64;

// One side's access to a ring. Read and Write move at most half the capacity
// per call and may return 0 after a wait; one side must not be used by two
// threads at once.
class CRingBufferStream {
public:
    CRingBufferStream(std::shared_ptr<win_shared_mem_t> memory, std::uint32_t capacity,
                      std::shared_ptr<win_event_t> dataEvent, std::shared_ptr<win_event_t> spaceEvent,
                      std::shared_ptr<win_event_t> closeEvent, std::shared_ptr<win_handle_t> peerProcess);

    std::size_t Read(void* buffer, std::size_t n);
    std::size_t Write(const void* data, std::size_t n);

    // How long a side sleeps before it looks at the word again: 21 days unless a test shortens it.
    static DWORD WaitTimeoutMs();
    static void SetWaitTimeoutMsForTest(DWORD milliseconds);

private:
    enum class Side { Reader, Writer };
    volatile LONGLONG* Word() const;
    // The positions of k; a position at or past the capacity ends the connection.
    void Positions(std::uint64_t k, std::uint32_t& r, std::uint32_t& w) const;
    void Wait(Side side);

    std::shared_ptr<win_shared_mem_t> memory_;
    char* data_;
    std::uint32_t capacity_;
    std::uint64_t cached_ = 0;
    std::shared_ptr<win_event_t> dataEvent_;
    std::shared_ptr<win_event_t> spaceEvent_;
    std::shared_ptr<win_event_t> closeEvent_;
    std::shared_ptr<win_handle_t> peerProcess_;
};

class CRingBufferReader {
public:
    explicit CRingBufferReader(std::shared_ptr<CRingBufferStream> stream) : stream_(std::move(stream)) {}
    std::size_t Read(void* buffer, std::size_t n) { return stream_->Read(buffer, n); }

private:
    std::shared_ptr<CRingBufferStream> stream_;
};

class CRingBufferWriter {
public:
    explicit CRingBufferWriter(std::shared_ptr<CRingBufferStream> stream) : stream_(std::move(stream)) {}
    std::size_t Write(const void* data, std::size_t n) { return stream_->Write(data, n); }

private:
    std::shared_ptr<CRingBufferStream> stream_;
};

class CRingBuffer {
public:
    CRingBuffer(std::shared_ptr<win_shared_mem_t> memory, std::uint32_t capacity,
                std::shared_ptr<win_event_t> dataEvent, std::shared_ptr<win_event_t> spaceEvent);

    std::shared_ptr<CRingBufferReader> GetReader(std::shared_ptr<win_handle_t> peerProcess,
                                                 std::shared_ptr<win_event_t> closeEvent);
    std::shared_ptr<CRingBufferWriter> GetWriter(std::shared_ptr<win_handle_t> peerProcess,
                                                 std::shared_ptr<win_event_t> closeEvent);

private:
    std::shared_ptr<CRingBufferStream> MakeStream(std::shared_ptr<win_handle_t> peerProcess,
                                                  std::shared_ptr<win_event_t> closeEvent);

    std::shared_ptr<win_shared_mem_t> memory_;
    std::uint32_t capacity_;
    std::shared_ptr<win_event_t> dataEvent_;
    std::shared_ptr<win_event_t> spaceEvent_;
};

// Creates the ring R: the mapping R + "_SharedMem" of capacity + 64 bytes and the
// events R + "_ReadEvt" and R + "_WriteEvt"; zeroes the header. The capacity
// must be at least 2 and fit the 31 bits of a position.
std::shared_ptr<CRingBuffer> CreateRingBuffer(std::uint64_t capacity, const std::string& name);

}  // namespace sharedmemdev

// The server's side of a connection: reads the backward ring, writes the forward ring.
class CSharedMemIoDev : public ::io::io_dev_t, public ::io::closeable_dev_t, public ::io::cache_aware_dev_t {
public:
    CSharedMemIoDev(std::shared_ptr<sharedmemdev::CRingBufferReader> reader,
                    std::shared_ptr<sharedmemdev::CRingBufferWriter> writer, std::shared_ptr<win_event_t> closeEvent);
    ~CSharedMemIoDev() override;

    // Move exactly n bytes. Failures carry trace event 6 and "Failed to read
    // data from shared memory IO device." or "Failed to write data into shared
    // memory IO device.".
    std::size_t Read(void* buffer, std::size_t n) override;
    std::size_t Write(const void* data, std::size_t n) override;
    // Signals the close event: every wait of both sides ends with "Shared memory connection was closed.".
    void close() override;
    std::size_t get_cache_size(std::size_t) override { return 4096; }

private:
    std::shared_ptr<sharedmemdev::CRingBufferReader> reader_;
    std::shared_ptr<sharedmemdev::CRingBufferWriter> writer_;
    std::shared_ptr<win_event_t> closeEvent_;
};

// Creates the objects of connection N for the peer process `peerPid`.
boost::shared_ptr<CSharedMemIoDev> CreateSharedMemIoDev(const std::string& name, std::uint64_t size,
                                                        std::uint32_t peerPid);

}  // namespace win::io
