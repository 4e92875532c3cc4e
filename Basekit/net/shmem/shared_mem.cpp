#include "Basekit/net/shmem/shared_mem.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include <boost/make_shared.hpp>

#include "Basekit/exc/numeric_cast.h"
#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/format.h"
#include "Basekit/runtime/rethrow.h"
#include "Basekit/runtime/runtime_exc.h"
#include "Basekit/runtime/win_sys_exc.h"

namespace win {

win_shared_mem_t::win_shared_mem_t(const std::string& name, std::uint32_t size) : size_(size) {
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size, name.c_str());
    if (!mapping) throw exc::win_sys_exc_t("Cannot create file mapping.", GetLastError());
    mapping_.attach(mapping);
    try {
        view_ = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
        if (!view_) throw exc::win_sys_exc_t("MapViewOfFile failed", GetLastError());
    } catch (const std::exception& e) {
        exc::rethrow_with_message("Cannot map view of file", e);
    }
}

win_shared_mem_t::~win_shared_mem_t() {
    if (view_) UnmapViewOfFile(view_);
}

}  // namespace win

namespace win::io {
namespace sharedmemdev {
namespace {

constexpr std::uint64_t kPositionMask = 0x7FFFFFFFull;
constexpr std::uint64_t kReaderWaits = 1ull << 31;
constexpr std::uint64_t kWriterWaits = 1ull << 63;
constexpr std::uint32_t kMaxCapacity = 0x7FFFFFFF;

std::atomic<DWORD> g_waitTimeoutMs{kEventInfiniteWaitMs};

std::uint64_t Pack(std::uint32_t r, std::uint32_t w) { return r | (static_cast<std::uint64_t>(w) << 32); }

std::shared_ptr<win_event_t> NamedEvent(bool manualReset, const std::string& name) {
    auto event = std::make_shared<win_event_t>(manualReset, false);
    event->create_named(manualReset, name);
    return event;
}

}  // namespace

CRingBufferStream::CRingBufferStream(std::shared_ptr<win_shared_mem_t> memory, std::uint32_t capacity,
                                     std::shared_ptr<win_event_t> dataEvent, std::shared_ptr<win_event_t> spaceEvent,
                                     std::shared_ptr<win_event_t> closeEvent, std::shared_ptr<win_handle_t> peerProcess)
    : memory_(std::move(memory)),
      data_(memory_->view() + kRingHeaderSize),
      capacity_(capacity),
      dataEvent_(std::move(dataEvent)),
      spaceEvent_(std::move(spaceEvent)),
      closeEvent_(std::move(closeEvent)),
      peerProcess_(std::move(peerProcess)) {}

DWORD CRingBufferStream::WaitTimeoutMs() { return g_waitTimeoutMs.load(); }
void CRingBufferStream::SetWaitTimeoutMsForTest(DWORD milliseconds) { g_waitTimeoutMs.store(milliseconds); }

volatile LONGLONG* CRingBufferStream::Word() const { return reinterpret_cast<volatile LONGLONG*>(memory_->view()); }

void CRingBufferStream::Positions(std::uint64_t k, std::uint32_t& r, std::uint32_t& w) const {
    r = static_cast<std::uint32_t>(k & kPositionMask);
    w = static_cast<std::uint32_t>((k >> 32) & kPositionMask);
    // The word is written by another process: never trust it to stay inside the ring.
    if (r >= capacity_ || w >= capacity_)
        throw exc::runtime_exc_t("Shared memory ring position is out of range. Read: [%1], write: [%2], size: [%3].", r,
                                 w, capacity_);
}

std::size_t CRingBufferStream::Read(void* buffer, std::size_t n) {
    std::uint32_t r = 0, w = 0;
    Positions(cached_, r, w);
    const std::uint32_t available = w >= r ? w - r : w - r + capacity_;
    if (available == 0) {
        Wait(Side::Reader);
        return 0;
    }
    const std::uint32_t m = static_cast<std::uint32_t>(
        std::min<std::uint64_t>({available, capacity_ / 2, static_cast<std::uint64_t>(n)}));
    const std::uint32_t first = std::min(m, capacity_ - r);
    std::memcpy(buffer, data_ + r, first);
    std::memcpy(static_cast<char*>(buffer) + first, data_, m - first);

    const std::uint32_t next = static_cast<std::uint32_t>((static_cast<std::uint64_t>(r) + m) % capacity_);
    std::uint64_t expected = cached_;
    std::uint64_t word = Pack(next, static_cast<std::uint32_t>((expected >> 32) & kPositionMask));
    for (;;) {
        const auto before = static_cast<std::uint64_t>(
            InterlockedCompareExchange64(Word(), static_cast<LONGLONG>(word), static_cast<LONGLONG>(expected)));
        if (before == expected) break;
        Positions(before, r, w);
        expected = before;
        word = Pack(next, w);
    }
    if (expected & kWriterWaits) spaceEvent_->set();
    cached_ = word;
    return m;
}

std::size_t CRingBufferStream::Write(const void* data, std::size_t n) {
    std::uint32_t r = 0, w = 0;
    Positions(cached_, r, w);
    const std::uint32_t free = w >= r ? r - w + capacity_ : r - w;
    if (free <= 1) {
        Wait(Side::Writer);
        return 0;
    }
    const std::uint32_t m = static_cast<std::uint32_t>(
        std::min<std::uint64_t>({free - 1u, capacity_ / 2, static_cast<std::uint64_t>(n)}));
    const std::uint32_t first = std::min(m, capacity_ - w);
    std::memcpy(data_ + w, data, first);
    std::memcpy(data_, static_cast<const char*>(data) + first, m - first);

    const std::uint32_t next = static_cast<std::uint32_t>((static_cast<std::uint64_t>(w) + m) % capacity_);
    std::uint64_t expected = cached_;
    std::uint64_t word = Pack(static_cast<std::uint32_t>(expected & kPositionMask), next);
    for (;;) {
        const auto before = static_cast<std::uint64_t>(
            InterlockedCompareExchange64(Word(), static_cast<LONGLONG>(word), static_cast<LONGLONG>(expected)));
        if (before == expected) break;
        Positions(before, r, w);
        expected = before;
        word = Pack(r, next);
    }
    if (expected & kReaderWaits) dataEvent_->set();
    cached_ = word;
    return m;
}

void CRingBufferStream::Wait(Side side) {
    const std::uint64_t waiting = cached_ | (side == Side::Reader ? kReaderWaits : kWriterWaits);
    const auto before = static_cast<std::uint64_t>(
        InterlockedCompareExchange64(Word(), static_cast<LONGLONG>(waiting), static_cast<LONGLONG>(cached_)));
    if (before != cached_) {
        cached_ = before;  // the other side has moved: recompute
        return;
    }
    const HANDLE handles[] = {(side == Side::Reader ? dataEvent_ : spaceEvent_)->get(), closeEvent_->get(),
                              peerProcess_->get()};
    const DWORD result = WaitForMultipleObjects(3, handles, FALSE, WaitTimeoutMs());
    switch (result) {
        case WAIT_OBJECT_0:
        case WAIT_TIMEOUT: cached_ = static_cast<std::uint64_t>(InterlockedCompareExchange64(Word(), 0, 0)); return;
        case WAIT_OBJECT_0 + 1: throw exc::runtime_exc_t("Shared memory connection was closed.");
        case WAIT_OBJECT_0 + 2: {
            exc::runtime_exc_t e("Shared memory connection has been forcibly closed by peer.");
            e.add_event(exc::trace_event_shm_closed_by_peer);
            throw e;
        }
        default: throw exc::win_sys_exc_t("Wait failed.", GetLastError());
    }
}

CRingBuffer::CRingBuffer(std::shared_ptr<win_shared_mem_t> memory, std::uint32_t capacity,
                         std::shared_ptr<win_event_t> dataEvent, std::shared_ptr<win_event_t> spaceEvent)
    : memory_(std::move(memory)),
      capacity_(capacity),
      dataEvent_(std::move(dataEvent)),
      spaceEvent_(std::move(spaceEvent)) {
    std::memset(memory_->view(), 0, kRingHeaderSize);
}

std::shared_ptr<CRingBufferStream> CRingBuffer::MakeStream(std::shared_ptr<win_handle_t> peerProcess,
                                                           std::shared_ptr<win_event_t> closeEvent) {
    return std::make_shared<CRingBufferStream>(memory_, capacity_, dataEvent_, spaceEvent_, std::move(closeEvent),
                                               std::move(peerProcess));
}

std::shared_ptr<CRingBufferReader> CRingBuffer::GetReader(std::shared_ptr<win_handle_t> peerProcess,
                                                          std::shared_ptr<win_event_t> closeEvent) {
    return std::make_shared<CRingBufferReader>(MakeStream(std::move(peerProcess), std::move(closeEvent)));
}

std::shared_ptr<CRingBufferWriter> CRingBuffer::GetWriter(std::shared_ptr<win_handle_t> peerProcess,
                                                          std::shared_ptr<win_event_t> closeEvent) {
    return std::make_shared<CRingBufferWriter>(MakeStream(std::move(peerProcess), std::move(closeEvent)));
}

std::shared_ptr<CRingBuffer> CreateRingBuffer(std::uint64_t capacity, const std::string& name) {
    const std::string mappingName = name + "_SharedMem";
    logging::trace_t trace(logging::default_section(), util::Format("Creating ring buffer: [%1].", mappingName));
    const std::uint32_t c = util::NumericCastToUInt32(capacity);
    if (c < 2 || c > kMaxCapacity)
        throw exc::runtime_exc_t("Invalid ring buffer size: [%1]. It must lie between 2 and 2147483647.", capacity);
    auto memory = std::make_shared<win_shared_mem_t>(mappingName,
                                                     util::NumericCastToUInt32(capacity + kRingHeaderSize));
    auto ring = std::make_shared<CRingBuffer>(memory, c, NamedEvent(false, name + "_ReadEvt"),
                                              NamedEvent(false, name + "_WriteEvt"));
    trace.close();
    return ring;
}

}  // namespace sharedmemdev

CSharedMemIoDev::CSharedMemIoDev(std::shared_ptr<sharedmemdev::CRingBufferReader> reader,
                                 std::shared_ptr<sharedmemdev::CRingBufferWriter> writer,
                                 std::shared_ptr<win_event_t> closeEvent)
    : reader_(std::move(reader)), writer_(std::move(writer)), closeEvent_(std::move(closeEvent)) {}

CSharedMemIoDev::~CSharedMemIoDev() {
    try {
        closeEvent_->set();
    } catch (const std::exception& e) {
        logging::default_section().error("Failed to close shared memory IO device.", e);
    }
}

std::size_t CSharedMemIoDev::Read(void* buffer, std::size_t n) {
    try {
        std::size_t done = 0;
        while (done < n) done += reader_->Read(static_cast<char*>(buffer) + done, n - done);
        return n;
    } catch (const std::exception& e) {
        exc::trace_data_t props;
        props.add_event(exc::trace_event_io_error);
        exc::rethrow_with_message_and_properties("Failed to read data from shared memory IO device.", e, props);
    }
}

std::size_t CSharedMemIoDev::Write(const void* data, std::size_t n) {
    try {
        std::size_t done = 0;
        while (done < n) done += writer_->Write(static_cast<const char*>(data) + done, n - done);
        return n;
    } catch (const std::exception& e) {
        exc::trace_data_t props;
        props.add_event(exc::trace_event_io_error);
        exc::rethrow_with_message_and_properties("Failed to write data into shared memory IO device.", e, props);
    }
}

void CSharedMemIoDev::close() { closeEvent_->set(); }

boost::shared_ptr<CSharedMemIoDev> CreateSharedMemIoDev(const std::string& name, std::uint64_t size,
                                                        std::uint32_t peerPid) {
    try {
        logging::trace_t trace(logging::default_section(),
                               util::Format("Creating shared memory device with name: [%1].", name));
        logging::default_section().info(util::Format("Opening process handle for PID: [%1].", peerPid));
        auto peer = std::make_shared<win_handle_t>(
            OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, peerPid));
        if (!peer->is_valid()) {
            try {
                throw exc::win_sys_exc_t(GetLastError());
            } catch (const std::exception& e) {
                exc::rethrow_with_message("Failed to open process [%1] handle.", util::Format("%1", peerPid), e);
            }
        }
        auto closeEvent = sharedmemdev::NamedEvent(true, name + "_CloseEvt");
        auto forward = sharedmemdev::CreateRingBuffer(size, name + "_ForwardBuf");
        auto backward = sharedmemdev::CreateRingBuffer(size, name + "_BackwardBuf");
        auto dev = boost::make_shared<CSharedMemIoDev>(backward->GetReader(peer, closeEvent),
                                                       forward->GetWriter(peer, closeEvent), closeEvent);
        trace.ok();
        return dev;
    } catch (const std::exception& e) {
        exc::rethrow_with_message("Failed to create shared memory IO device.", e);
    }
}

}  // namespace win::io
