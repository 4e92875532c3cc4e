#include "Pal/sync/mutex.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <new>

#include "Pal/base/handles.h"
#include "Pal/base/lasterror.h"
#include "Pal/base/stringapiset.h"
#include "Pal/base/winerror.h"
#include "Pal/sync/named.h"
#include "Pal/sync/waitable.h"

namespace pal {
namespace {

// The state of a mutex, in process memory or in a named object's payload.
struct MutexState {
    std::atomic<std::uint32_t> owner{0};  // the owner's thread id; the wait word
    std::atomic<std::uint32_t> sleepers{0};
    std::uint32_t recursion = 0;
};

std::uint32_t Self() { return static_cast<std::uint32_t>(::syscall(SYS_gettid)); }

bool ThreadEnded(std::uint32_t tid) { return ::kill(static_cast<pid_t>(tid), 0) != 0 && errno == ESRCH; }

class MutexObject : public Waitable {
public:
    MutexObject() : state_(&local_) {}
    explicit MutexObject(std::shared_ptr<NamedObject> named)
        : named_(std::move(named)), state_(static_cast<MutexState*>(named_->Payload())) {}

    WaitWord GetWaitWord() override { return WaitWord{&state_->owner, &state_->sleepers, named_ != nullptr}; }

    bool TryAcquire(std::uint32_t) override {
        const std::uint32_t self = Self();
        std::uint32_t owner = state_->owner.load(std::memory_order_acquire);
        for (;;) {
            if (owner == self) {
                ++state_->recursion;
                abandoned_ = false;
                return true;
            }
            if (owner != 0 && !ThreadEnded(owner)) return false;
            // Free, or left behind by an owner that ended.
            const std::uint32_t previous = owner;
            if (state_->owner.compare_exchange_weak(owner, self, std::memory_order_acq_rel)) {
                state_->recursion = 1;
                abandoned_ = previous != 0;
                endedOwner_ = previous;
                return true;
            }
        }
    }

    // Written only by the thread that has just taken the mutex, and read by it
    // before it can be taken by another.
    bool Abandoned() override { return abandoned_; }

    bool IsSignalled() override {
        const std::uint32_t owner = state_->owner.load(std::memory_order_acquire);
        return owner == 0 || owner == Self() || ThreadEnded(owner);
    }

    // Held by another thread, which may end, or by a thread of another process,
    // which may be killed, without anyone waking the waiters.
    bool MaySignalUnseen() override {
        const std::uint32_t owner = state_->owner.load(std::memory_order_acquire);
        return owner != 0 && owner != Self();
    }

    // A wait for several objects gives back an abandoned mutex as it found it,
    // so the wait that takes it for good still reports it abandoned.
    void Unacquire() override {
        if (abandoned_ && state_->recursion == 1 && state_->owner.load(std::memory_order_acquire) == Self()) {
            abandoned_ = false;
            state_->owner.store(endedOwner_, std::memory_order_release);
            WakeWaiters(GetWaitWord());
            return;
        }
        Release();
    }

    bool Release() {
        if (state_->owner.load(std::memory_order_acquire) != Self()) return false;
        if (--state_->recursion == 0) {
            state_->owner.store(0, std::memory_order_release);
            WakeWaiters(GetWaitWord());
        }
        return true;
    }

private:
    MutexState local_;
    std::shared_ptr<NamedObject> named_;
    MutexState* state_;
    bool abandoned_ = false;
    std::uint32_t endedOwner_ = 0;
};

}  // namespace
}  // namespace pal

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL initialOwner, LPCWSTR name) {
    std::shared_ptr<pal::MutexObject> mutex;
    bool existed = false;
    if (name && *name) {
        bool created = false;
        std::shared_ptr<pal::NamedObject> named;
        if (DWORD e = pal::OpenNamedObject(
                name, pal::NamedKind::Mutex, sizeof(pal::MutexState), true,
                [](void* payload) { new (payload) pal::MutexState{}; }, created, named))
            return pal::Fail(e, nullptr);
        existed = !created;
        mutex = std::make_shared<pal::MutexObject>(std::move(named));
    } else {
        mutex = std::make_shared<pal::MutexObject>();
    }
    // An existing mutex is opened as it is.
    if (initialOwner && !existed) mutex->TryAcquire(0);
    HANDLE handle = pal::InsertHandle(mutex);
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCSTR name) {
    std::u16string wide;
    if (DWORD e = pal::WideFromAnsiName(name, wide)) return pal::Fail(e, HANDLE{nullptr});
    return CreateMutexW(attributes, initialOwner, name ? wide.c_str() : nullptr);
}

BOOL ReleaseMutex(HANDLE mutex) {
    auto object = pal::ReferenceHandleAs<pal::MutexObject>(mutex);
    if (!object) return pal::Fail(ERROR_INVALID_HANDLE);
    if (!object->Release()) {
        return pal::Fail(ERROR_NOT_OWNER);
    }
    return TRUE;
}
