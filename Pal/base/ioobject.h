#pragma once
// Kernel objects that the handle-generic I/O functions work on.
//
// ReadFile, WriteFile, FlushFileBuffers, CancelIoEx, CancelIo,
// GetOverlappedResult and GetOverlappedResultEx take any handle of an object derived from pal::IoObject
// (files, pipe ends, ...): they look the handle up with
// pal::ReferenceHandleAs<pal::IoObject> (a handle of another kind gives
// ERROR_INVALID_HANDLE) and forward to the virtual of the same meaning, which
// returns the Win32 code that the function fails with (0 on success).
//
// Overlapped operations. On an object that pends operations:
//   - starting: the object sets ov->Internal = STATUS_PENDING and resets ov->hEvent
//     (when not null) before it returns;
//   - completing (at once or later): ov->InternalHigh = bytes transferred, then
//     ov->Internal = the Win32 error code of the result (0 = success), then SetEvent(ov->hEvent).
//   Internal and InternalHigh are written with atomic stores; readers use
//   pal::OverlappedStatus. An object whose operations always complete before
//   the call returns needs no override of GetOverlappedResult or CancelIo.
//
// CreateFileW hands names that start with "\\.\pipe\" (case-insensitive) to
// pal::OpenPipeClient of Pal/pipes/namedpipe.h, which makes the client end.
#include <atomic>

#include "Pal/base/handles.h"
#include "Pal/base/lasterror.h"
#include "Pal/base/winerror.h"

struct OVERLAPPED {
    ULONG_PTR Internal;      // STATUS_PENDING while pending, then the Win32 error code of the result
    ULONG_PTR InternalHigh;  // bytes transferred
    union {
        struct {
            DWORD Offset;
            DWORD OffsetHigh;
        };
        PVOID Pointer;
    };
    HANDLE hEvent;
};
using LPOVERLAPPED = OVERLAPPED*;

constexpr ULONG_PTR STATUS_PENDING = 0x103;

inline bool HasOverlappedIoCompleted(const OVERLAPPED* ov) {
    return std::atomic_ref<ULONG_PTR>(const_cast<ULONG_PTR&>(ov->Internal)).load(std::memory_order_acquire) !=
           STATUS_PENDING;
}

namespace pal {

// The status word of an OVERLAPPED record, read atomically.
inline ULONG_PTR OverlappedStatus(const OVERLAPPED* ov) {
    return std::atomic_ref<ULONG_PTR>(const_cast<ULONG_PTR&>(ov->Internal)).load(std::memory_order_acquire);
}

// Marks an OVERLAPPED record as completed (bytes first, then the status). The caller signals hEvent.
inline void StoreOverlappedResult(OVERLAPPED* ov, DWORD error, DWORD bytes) {
    std::atomic_ref<ULONG_PTR>(ov->InternalHigh).store(bytes, std::memory_order_relaxed);
    std::atomic_ref<ULONG_PTR>(ov->Internal).store(error, std::memory_order_release);
}

// The I/O of a handle. Each operation returns its Win32 code (0 on success) and leaves the thread's
// last error alone: ReadFile and its siblings set it on the way out. ERROR_IO_PENDING and
// ERROR_MORE_DATA are codes like any other; the counts written before returning stand with them.
class IoObject : public KernelObject {
public:
    IoObject* AsIoObject() final { return this; }

    [[nodiscard]] virtual DWORD Read(void* buffer, DWORD toRead, DWORD* bytesRead, OVERLAPPED* ov) = 0;
    [[nodiscard]] virtual DWORD Write(const void* buffer, DWORD toWrite, DWORD* bytesWritten, OVERLAPPED* ov) = 0;
    [[nodiscard]] virtual DWORD Flush() = 0;

    // CancelIoEx: ov null cancels every pending operation of the process on this object.
    // ERROR_NOT_FOUND when nothing was pending.
    [[nodiscard]] virtual DWORD CancelIo(OVERLAPPED* ov) { return ERROR_NOT_FOUND; }

    // GetOverlappedResult for an object whose operations never stay pending.
    [[nodiscard]] virtual DWORD GetOverlappedResult(OVERLAPPED* ov, DWORD* bytes, BOOL wait) {
        ULONG_PTR status = OverlappedStatus(ov);
        if (status == STATUS_PENDING) return ERROR_IO_INCOMPLETE;
        if (bytes)
            *bytes = static_cast<DWORD>(std::atomic_ref<ULONG_PTR>(ov->InternalHigh).load(std::memory_order_relaxed));
        return static_cast<DWORD>(status);
    }

    // GetOverlappedResultEx: waits up to `milliseconds` (INFINITE: without limit) for the operation;
    // still pending then: WAIT_TIMEOUT, or ERROR_IO_INCOMPLETE for a wait of 0.
    [[nodiscard]] virtual DWORD GetOverlappedResultEx(OVERLAPPED* ov, DWORD* bytes, DWORD milliseconds) {
        const DWORD e = GetOverlappedResult(ov, bytes, FALSE);
        return e == ERROR_IO_INCOMPLETE && milliseconds != 0 ? WAIT_TIMEOUT : e;
    }
};

template <>
inline std::shared_ptr<IoObject> ReferenceHandleAs<IoObject>(HANDLE handle) {
    std::shared_ptr<KernelObject> object = ReferenceHandle(handle);
    IoObject* io = object ? object->AsIoObject() : nullptr;
    if (!io) return nullptr;
    return std::shared_ptr<IoObject>(std::move(object), io);
}

}  // namespace pal
