#pragma once
// The event and semaphore kernel objects behind the handles of synchapi.h, for
// platform facilities that signal them directly (an overlapped operation that
// completes sets its OVERLAPPED's event through SetEvent or EventObject::Set).
#include <atomic>
#include <memory>

#include "Pal/base/wintypes.h"
#include "Pal/sync/waitable.h"

namespace pal {

class NamedObject;

class EventObject : public Waitable {
public:
    EventObject(bool manualReset, bool initialState);
    explicit EventObject(std::shared_ptr<NamedObject> named);

    void Set();
    void Reset();

    WaitWord GetWaitWord() override;
    bool TryAcquire(std::uint32_t observed) override;
    bool IsSignalled() override;
    void Unacquire() override;

private:
    struct Local {
        std::atomic<std::uint32_t> word{0};
        std::atomic<std::uint32_t> sleepers{0};
    } local_;
    std::shared_ptr<NamedObject> named_;
    std::atomic<std::uint32_t>* word_ = nullptr;
    std::atomic<std::uint32_t>* sleepers_ = nullptr;
    bool shared_ = false;
    bool manual_ = false;
};

class SemaphoreObject : public Waitable {
public:
    SemaphoreObject(LONG initialCount, LONG maximumCount);
    explicit SemaphoreObject(std::shared_ptr<NamedObject> named);

    // ERROR_SUCCESS or ERROR_TOO_MANY_POSTS.
    DWORD Release(LONG count, LONG* previous);
    LONG Count() const;

    WaitWord GetWaitWord() override;
    bool TryAcquire(std::uint32_t observed) override;
    bool IsSignalled() override;
    void Unacquire() override;

private:
    struct Local {
        std::atomic<std::uint32_t> word{0};
        std::atomic<std::uint32_t> sleepers{0};
    } local_;
    std::shared_ptr<NamedObject> named_;
    std::atomic<std::uint32_t>* word_ = nullptr;
    std::atomic<std::uint32_t>* sleepers_ = nullptr;
    bool shared_ = false;
    LONG maximum_ = 0;
};

// Sets or resets the event behind a handle, as the completion of an I/O
// request does with the event of its OVERLAPPED; false when the handle is no
// event. Unlike SetEvent, it leaves the last error alone.
bool SignalEventHandle(HANDLE event, bool set);

// Creation with the Win32 rules for names: 0 with the object in `out`, or
// the error of OpenNamedObject.
[[nodiscard]] DWORD CreateEventObject(bool manualReset, bool initialState, const char16_t* name, bool& existed,
                                      std::shared_ptr<EventObject>& out);
[[nodiscard]] DWORD CreateSemaphoreObject(LONG initialCount, LONG maximumCount, const char16_t* name, bool& existed,
                                          std::shared_ptr<SemaphoreObject>& out);

}  // namespace pal
