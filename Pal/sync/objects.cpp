// Event and semaphore objects, in process memory or named in shared memory.
#include <memory>
#include <new>
#include <string>

#include "Pal/base/handles.h"
#include "Pal/base/lasterror.h"
#include "Pal/base/stringapiset.h"
#include "Pal/base/winerror.h"
#include "Pal/sync/cells.h"
#include "Pal/sync/named.h"
#include "Pal/sync/objects.h"
#include "Pal/sync/synchapi.h"

namespace pal {
namespace {

// The shared part of a named event or semaphore.
struct SharedSync {
    std::atomic<std::uint32_t> word;
    std::atomic<std::uint32_t> sleepers;
    std::uint32_t manualReset;
    std::int32_t maximum;
};

bool HasName(LPCWSTR name) { return name && *name; }

}  // namespace

EventObject::EventObject(bool manualReset, bool initialState)
    : word_(&local_.word), sleepers_(&local_.sleepers), shared_(false), manual_(manualReset) {
    local_.word.store(initialState ? 1u : 0u);
}

EventObject::EventObject(std::shared_ptr<NamedObject> named) : named_(std::move(named)), shared_(true) {
    auto* s = static_cast<SharedSync*>(named_->Payload());
    word_ = &s->word;
    sleepers_ = &s->sleepers;
    manual_ = s->manualReset != 0;
}

WaitWord EventObject::GetWaitWord() { return WaitWord{word_, sleepers_, shared_}; }
bool EventObject::TryAcquire(std::uint32_t observed) {
    return cells::EventTryAcquire(GetWaitWord(), manual_, observed);
}
bool EventObject::IsSignalled() { return cells::EventIsSet(GetWaitWord()); }
void EventObject::Unacquire() {
    if (!manual_) Set();
}
void EventObject::Set() { cells::EventSet(GetWaitWord()); }
void EventObject::Reset() { cells::EventReset(GetWaitWord()); }

SemaphoreObject::SemaphoreObject(LONG initialCount, LONG maximumCount)
    : word_(&local_.word), sleepers_(&local_.sleepers), shared_(false), maximum_(maximumCount) {
    local_.word.store(static_cast<std::uint32_t>(initialCount));
}

SemaphoreObject::SemaphoreObject(std::shared_ptr<NamedObject> named) : named_(std::move(named)), shared_(true) {
    auto* s = static_cast<SharedSync*>(named_->Payload());
    word_ = &s->word;
    sleepers_ = &s->sleepers;
    maximum_ = s->maximum;
}

WaitWord SemaphoreObject::GetWaitWord() { return WaitWord{word_, sleepers_, shared_}; }
bool SemaphoreObject::TryAcquire(std::uint32_t) { return cells::SemaphoreTryAcquire(GetWaitWord()); }
bool SemaphoreObject::IsSignalled() { return word_->load(std::memory_order_acquire) > 0; }
void SemaphoreObject::Unacquire() { cells::SemaphoreUnacquire(GetWaitWord(), maximum_); }
DWORD SemaphoreObject::Release(LONG count, LONG* previous) {
    return cells::SemaphoreRelease(GetWaitWord(), count, maximum_, previous);
}
LONG SemaphoreObject::Count() const { return static_cast<LONG>(word_->load(std::memory_order_acquire)); }

DWORD CreateEventObject(bool manualReset, bool initialState, const char16_t* name, bool& existed,
                        std::shared_ptr<EventObject>& out) {
    existed = false;
    if (!HasName(name)) {
        out = std::make_shared<EventObject>(manualReset, initialState);
        return ERROR_SUCCESS;
    }
    bool created = false;
    std::shared_ptr<NamedObject> named;
    const DWORD error = OpenNamedObject(
        name, NamedKind::Event, sizeof(SharedSync), true,
        [&](void* payload) {
            auto* s = new (payload) SharedSync{};
            s->manualReset = manualReset ? 1 : 0;
            s->word.store(initialState ? 1u : 0u);
        },
        created, named);
    if (error != ERROR_SUCCESS) return error;
    existed = !created;
    out = std::make_shared<EventObject>(std::move(named));
    return ERROR_SUCCESS;
}

DWORD CreateSemaphoreObject(LONG initialCount, LONG maximumCount, const char16_t* name, bool& existed,
                            std::shared_ptr<SemaphoreObject>& out) {
    existed = false;
    if (!HasName(name)) {
        out = std::make_shared<SemaphoreObject>(initialCount, maximumCount);
        return ERROR_SUCCESS;
    }
    bool created = false;
    std::shared_ptr<NamedObject> named;
    const DWORD error = OpenNamedObject(
        name, NamedKind::Semaphore, sizeof(SharedSync), true,
        [&](void* payload) {
            auto* s = new (payload) SharedSync{};
            s->maximum = maximumCount;
            s->word.store(static_cast<std::uint32_t>(initialCount));
        },
        created, named);
    if (error != ERROR_SUCCESS) return error;
    existed = !created;
    out = std::make_shared<SemaphoreObject>(std::move(named));
    return ERROR_SUCCESS;
}

bool SignalEventHandle(HANDLE event, bool set) {
    auto obj = ReferenceHandleAs<EventObject>(event);
    if (!obj) return false;
    if (set)
        obj->Set();
    else
        obj->Reset();
    return true;
}

}  // namespace pal

using pal::EventObject;
using pal::SemaphoreObject;

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR name) {
    bool existed = false;
    std::shared_ptr<EventObject> obj;
    if (DWORD e = pal::CreateEventObject(manualReset != FALSE, initialState != FALSE, name, existed, obj))
        return pal::Fail(e, nullptr);
    HANDLE h = pal::InsertHandle(std::move(obj));
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCSTR name) {
    std::u16string wide;
    if (DWORD e = pal::WideFromAnsiName(name, wide)) return pal::Fail(e, HANDLE{nullptr});
    return CreateEventW(attributes, manualReset, initialState, name ? wide.c_str() : nullptr);
}

HANDLE OpenEventW(DWORD, BOOL, LPCWSTR name) {
    if (!name) {
        return pal::Fail(ERROR_INVALID_PARAMETER, nullptr);
    }
    bool created = false;
    std::shared_ptr<pal::NamedObject> named;
    if (DWORD e = pal::OpenNamedObject(name, pal::NamedKind::Event, sizeof(pal::SharedSync), false, {}, created, named))
        return pal::Fail(e, nullptr);
    return pal::InsertHandle(std::make_shared<EventObject>(std::move(named)));
}

HANDLE OpenEventA(DWORD access, BOOL inherit, LPCSTR name) {
    std::u16string wide;
    if (DWORD e = pal::WideFromAnsiName(name, wide)) return pal::Fail(e, HANDLE{nullptr});
    return OpenEventW(access, inherit, name ? wide.c_str() : nullptr);
}

BOOL SetEvent(HANDLE event) {
    auto obj = pal::ReferenceHandleAs<EventObject>(event);
    if (!obj) return pal::Fail(ERROR_INVALID_HANDLE);
    obj->Set();
    return TRUE;
}

BOOL ResetEvent(HANDLE event) {
    auto obj = pal::ReferenceHandleAs<EventObject>(event);
    if (!obj) return pal::Fail(ERROR_INVALID_HANDLE);
    obj->Reset();
    return TRUE;
}

HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES, LONG initialCount, LONG maximumCount, LPCWSTR name) {
    if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount) {
        return pal::Fail(ERROR_INVALID_PARAMETER, nullptr);
    }
    bool existed = false;
    std::shared_ptr<SemaphoreObject> obj;
    if (DWORD e = pal::CreateSemaphoreObject(initialCount, maximumCount, name, existed, obj))
        return pal::Fail(e, nullptr);
    HANDLE h = pal::InsertHandle(std::move(obj));
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

HANDLE CreateSemaphoreA(LPSECURITY_ATTRIBUTES attributes, LONG initialCount, LONG maximumCount, LPCSTR name) {
    std::u16string wide;
    if (DWORD e = pal::WideFromAnsiName(name, wide)) return pal::Fail(e, HANDLE{nullptr});
    return CreateSemaphoreW(attributes, initialCount, maximumCount, name ? wide.c_str() : nullptr);
}

HANDLE OpenSemaphoreW(DWORD, BOOL, LPCWSTR name) {
    if (!name) {
        return pal::Fail(ERROR_INVALID_PARAMETER, nullptr);
    }
    bool created = false;
    std::shared_ptr<pal::NamedObject> named;
    if (DWORD e = pal::OpenNamedObject(name, pal::NamedKind::Semaphore, sizeof(pal::SharedSync), false, {}, created,
                                       named))
        return pal::Fail(e, nullptr);
    return pal::InsertHandle(std::make_shared<SemaphoreObject>(std::move(named)));
}

HANDLE OpenSemaphoreA(DWORD access, BOOL inherit, LPCSTR name) {
    std::u16string wide;
    if (DWORD e = pal::WideFromAnsiName(name, wide)) return pal::Fail(e, HANDLE{nullptr});
    return OpenSemaphoreW(access, inherit, name ? wide.c_str() : nullptr);
}

BOOL ReleaseSemaphore(HANDLE semaphore, LONG releaseCount, LONG* previousCount) {
    auto obj = pal::ReferenceHandleAs<SemaphoreObject>(semaphore);
    if (!obj) return pal::Fail(ERROR_INVALID_HANDLE);
    if (releaseCount <= 0) {
        return pal::Fail(ERROR_INVALID_PARAMETER);
    }
    DWORD error = obj->Release(releaseCount, previousCount);
    if (error != ERROR_SUCCESS) {
        return pal::Fail(error);
    }
    return TRUE;
}
