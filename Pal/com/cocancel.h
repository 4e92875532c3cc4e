#pragma once
// Cancelling a thread's outgoing COM call from another thread. A thread
// enables cancellation (CoEnableCallCancellation, counted; each enable is
// matched by a CoDisableCallCancellation); a call it makes while enabled can
// then be ended by CoCancelCall with the thread's id: the call returns
// RPC_E_CALL_CANCELED at once, whatever its server does.
#include <condition_variable>
#include <functional>

#include "Pal/base/wintypes.h"

// pReserved must be null (E_INVALIDARG). S_OK.
HRESULT CoEnableCallCancellation(LPVOID pReserved);
// S_OK once every enable of the thread is matched (and when none was made);
// CO_E_CANCEL_DISABLED while enables are left, cancellation staying on.
HRESULT CoDisableCallCancellation(LPVOID pReserved);
// The outgoing call of the thread (0: the calling thread). ulTimeout: the
// seconds the call is given to end by itself first (INFINITE: no limit);
// 0 abandons it at once. S_OK: the call was cancelled; RPC_E_CALL_COMPLETE:
// it ended within ulTimeout; RPC_E_CALL_CANCELED: it was cancelled before;
// CO_E_CANCEL_DISABLED: the thread has not enabled cancellation;
// E_NOINTERFACE: the thread has no outgoing call now.
HRESULT CoCancelCall(DWORD dwThreadId, ULONG ulTimeout);

namespace pal {

// One outgoing call of the calling thread, made by a facility (the WMI
// client): while it lives, CoCancelCall on the thread runs `abandon` once,
// from the cancelling thread, which must make the call's wait end at once.
// A call made while the thread has not enabled cancellation cannot be
// cancelled. Calls nest: the innermost is the thread's outgoing call.
class CancellableCall {
public:
    explicit CancellableCall(std::function<void()> abandon);
    ~CancellableCall();
    CancellableCall(const CancellableCall&) = delete;
    CancellableCall& operator=(const CancellableCall&) = delete;

    // Whether CoCancelCall abandoned it (read by the calling thread).
    bool Cancelled() const;

private:
    friend struct CancelRegistry;
    std::function<void()> abandon_;
    DWORD thread_;
    bool registered_ = false;
    bool cancelled_ = false;  // under the registry's lock
    bool ended_ = false;      // under the registry's lock
    unsigned waiters_ = 0;    // cancellers giving it time to end, under the registry's lock
    CancellableCall* outer_ = nullptr;
    std::condition_variable endedChanged_;
};

}  // namespace pal
