#include "Pal/com/cocancel.h"

#include <chrono>
#include <map>
#include <mutex>

#include "Pal/base/winerror.h"
#include "Pal/threads/processthreads.h"

namespace pal {

// Per thread: its enables and its outgoing call.
struct CancelRegistry {
    struct Thread {
        unsigned enables = 0;
        CancellableCall* call = nullptr;
    };
    std::mutex lock;
    std::map<DWORD, Thread> threads;

    HRESULT Cancel(DWORD thread, ULONG ulTimeout) {
        std::unique_lock<std::mutex> guard(lock);
        auto it = threads.find(thread);
        if (it == threads.end()) return CO_E_CANCEL_DISABLED;
        CancellableCall* call = it->second.call;
        if (!call) return it->second.enables ? E_NOINTERFACE : CO_E_CANCEL_DISABLED;
        if (call->cancelled_) return RPC_E_CALL_CANCELED;
        if (ulTimeout != 0) {
            // The call's record lives until it has ended, which it announces under the lock.
            auto ended = [&] { return call->ended_ || call->cancelled_; };
            ++call->waiters_;
            if (ulTimeout == INFINITE)
                call->endedChanged_.wait(guard, ended);
            else
                call->endedChanged_.wait_for(guard, std::chrono::seconds(ulTimeout), ended);
            --call->waiters_;
            call->endedChanged_.notify_all();
            if (call->ended_) return RPC_E_CALL_COMPLETE;
            if (call->cancelled_) return RPC_E_CALL_CANCELED;
        }
        call->cancelled_ = true;
        call->abandon_();
        return S_OK;
    }

    static CancelRegistry& Get() {
        static CancelRegistry* registry = new CancelRegistry;  // threads may still call at the process's end
        return *registry;
    }
    // Forgets a thread with nothing left to keep (under lock).
    void Tidy(std::map<DWORD, Thread>::iterator it) {
        if (it->second.enables == 0 && !it->second.call) threads.erase(it);
    }
};

CancellableCall::CancellableCall(std::function<void()> abandon)
    : abandon_(std::move(abandon)), thread_(GetCurrentThreadId()) {
    CancelRegistry& registry = CancelRegistry::Get();
    std::lock_guard<std::mutex> guard(registry.lock);
    auto it = registry.threads.find(thread_);
    if (it == registry.threads.end() || it->second.enables == 0) return;
    outer_ = it->second.call;
    it->second.call = this;
    registered_ = true;
}

CancellableCall::~CancellableCall() {
    if (!registered_) return;
    CancelRegistry& registry = CancelRegistry::Get();
    std::unique_lock<std::mutex> guard(registry.lock);
    auto it = registry.threads.find(thread_);
    if (it != registry.threads.end()) {
        it->second.call = outer_;
        registry.Tidy(it);
    }
    ended_ = true;
    endedChanged_.notify_all();
    // A canceller that gives the call time to end looks at this record once more.
    endedChanged_.wait(guard, [this] { return waiters_ == 0; });
}

bool CancellableCall::Cancelled() const {
    CancelRegistry& registry = CancelRegistry::Get();
    std::lock_guard<std::mutex> guard(registry.lock);
    return cancelled_;
}

}  // namespace pal

HRESULT CoEnableCallCancellation(LPVOID pReserved) {
    if (pReserved) return E_INVALIDARG;
    pal::CancelRegistry& registry = pal::CancelRegistry::Get();
    std::lock_guard<std::mutex> guard(registry.lock);
    ++registry.threads[GetCurrentThreadId()].enables;
    return S_OK;
}

HRESULT CoDisableCallCancellation(LPVOID pReserved) {
    if (pReserved) return E_INVALIDARG;
    pal::CancelRegistry& registry = pal::CancelRegistry::Get();
    std::lock_guard<std::mutex> guard(registry.lock);
    auto it = registry.threads.find(GetCurrentThreadId());
    if (it == registry.threads.end() || it->second.enables == 0) return S_OK;
    --it->second.enables;
    const bool left = it->second.enables != 0;
    registry.Tidy(it);
    return left ? CO_E_CANCEL_DISABLED : S_OK;
}

HRESULT CoCancelCall(DWORD dwThreadId, ULONG ulTimeout) {
    return pal::CancelRegistry::Get().Cancel(dwThreadId == 0 ? GetCurrentThreadId() : dwThreadId, ulTimeout);
}
