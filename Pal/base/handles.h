#pragma once
// The process's handle table. Every kernel object the platform layer hands out
// (events, semaphores, files, pipes, processes, tokens ...) is a KernelObject
// behind a HANDLE; CloseHandle drops the table's reference.
#include <memory>

#include "Pal/base/wintypes.h"

namespace pal {

class IoObject;

class KernelObject {
public:
    virtual ~KernelObject() = default;
    // The object as one that ReadFile and its kin work on, or null (found without a
    // dynamic_cast on every call).
    virtual IoObject* AsIoObject() { return nullptr; }
    // Called by CloseHandle when this handle is closed (the object may live on
    // through other references, for example a pending wait).
    virtual void OnHandleClosed() {}
};

// Enters an object in the table and returns its new handle (a multiple of 4, never 0 or -1).
HANDLE InsertHandle(std::shared_ptr<KernelObject> object);

// Enters an object under a chosen value (a multiple of 4, never 0 or -1), as
// handles inherited from a parent process keep their values. False when the
// value is invalid or taken. Later InsertHandle values never collide with it.
bool InsertHandleAt(HANDLE value, std::shared_ptr<KernelObject> object);

// The object behind a handle, or null when the table has no such handle (the
// exported function then fails with ERROR_INVALID_HANDLE). The last error is
// left alone, as by every function inside the platform layer.
[[nodiscard]] std::shared_ptr<KernelObject> ReferenceHandle(HANDLE handle);

// The object behind a handle when it is a T, or null.
template <class T>
[[nodiscard]] std::shared_ptr<T> ReferenceHandleAs(HANDLE handle);

// Removes a handle from the table; returns the object it held, or null.
std::shared_ptr<KernelObject> RemoveHandle(HANDLE handle);

// The pseudo handle of the current process, as GetCurrentProcess returns it.
inline HANDLE CurrentProcessPseudoHandle() { return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)); }
inline HANDLE CurrentThreadPseudoHandle() { return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-2)); }

}  // namespace pal

BOOL CloseHandle(HANDLE handle);

// ---- implementation of the template ----

template <class T>
std::shared_ptr<T> pal::ReferenceHandleAs(HANDLE handle) {
    // The table's reference is taken once and shared by the typed pointer.
    std::shared_ptr<KernelObject> object = ReferenceHandle(handle);
    T* typed = dynamic_cast<T*>(object.get());
    if (!typed) return nullptr;
    return std::shared_ptr<T>(std::move(object), typed);
}
