// WaitForSingleObject, WaitForMultipleObjects and Sleep over the handle table.
#include <chrono>
#include <thread>
#include <vector>

#include "Pal/base/handles.h"
#include "Pal/base/lasterror.h"
#include "Pal/base/winerror.h"
#include "Pal/sync/synchapi.h"
#include "Pal/sync/threadapi.h"
#include "Pal/loader/loader.h"
#include "Pal/sync/waitable.h"

namespace {

// The current process and thread, seen through their pseudo handles: they
// never end while their own wait runs.
class NeverSignalled : public pal::Waitable {
public:
    pal::WaitWord GetWaitWord() override { return pal::WaitWord{&word_, nullptr, false}; }
    bool TryAcquire(std::uint32_t) override { return false; }
    bool IsSignalled() override { return false; }

private:
    std::atomic<std::uint32_t> word_{0};
};

std::shared_ptr<pal::Waitable> Resolve(HANDLE h) {
    if (h == pal::CurrentProcessPseudoHandle() || h == pal::CurrentThreadPseudoHandle()) {
        static auto never = std::make_shared<NeverSignalled>();
        return never;
    }
    return pal::ReferenceHandleAs<pal::Waitable>(h);
}

}  // namespace

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    auto obj = Resolve(handle);
    if (!obj) return pal::Fail(ERROR_INVALID_HANDLE, WAIT_FAILED);
    const std::shared_ptr<pal::Waitable> one[] = {std::move(obj)};
    return pal::WaitForObjects(one, false, milliseconds);
}

DWORD WaitForSingleObjectEx(HANDLE handle, DWORD milliseconds, BOOL) {
    return WaitForSingleObject(handle, milliseconds);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
        return pal::Fail(ERROR_INVALID_PARAMETER, WAIT_FAILED);
    }
    std::vector<std::shared_ptr<pal::Waitable>> objects;
    objects.reserve(count);
    for (DWORD i = 0; i < count; ++i) {
        auto obj = Resolve(handles[i]);
        if (!obj) return pal::Fail(ERROR_INVALID_HANDLE, WAIT_FAILED);
        if (waitAll) {
            for (auto& earlier : objects)
                if (earlier == obj) {
                    return pal::Fail(ERROR_INVALID_PARAMETER, WAIT_FAILED);
                }
        }
        objects.push_back(std::move(obj));
    }
    return pal::WaitForObjects(objects, waitAll != FALSE, milliseconds);
}

DWORD WaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds, BOOL) {
    return WaitForMultipleObjects(count, handles, waitAll, milliseconds);
}

void Sleep(DWORD milliseconds) {
    if (milliseconds == 0) {
        std::this_thread::yield();
        return;
    }
    if (milliseconds == INFINITE) {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// kernel32.dll offers the slim reader/writer functions and the thread
// description by name. Entered here,
// beside the waits that every user of the synchronisation functions links.
namespace {
const pal::ExportRegistrar srwExports[] = {
    {"kernel32.dll", "AcquireSRWLockExclusive", &AcquireSRWLockExclusive},
    {"kernel32.dll", "ReleaseSRWLockExclusive", &ReleaseSRWLockExclusive},
    {"kernel32.dll", "AcquireSRWLockShared", &AcquireSRWLockShared},
    {"kernel32.dll", "ReleaseSRWLockShared", &ReleaseSRWLockShared},
    {"kernel32.dll", "TryAcquireSRWLockExclusive", &TryAcquireSRWLockExclusive},
    {"kernel32.dll", "TryAcquireSRWLockShared", &TryAcquireSRWLockShared},
    {"kernel32.dll", "InitializeSRWLock", &InitializeSRWLock},
    {"kernel32.dll", "SetThreadDescription", &SetThreadDescription},
};
}  // namespace
