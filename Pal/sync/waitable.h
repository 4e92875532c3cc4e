#pragma once
// Waitable kernel objects and the one wait loop that WaitForSingleObject and
// WaitForMultipleObjects run.
//
// How an object becomes waitable. Derive from pal::Waitable and give it a wait
// word: a 32-bit atomic that changes (in any way) whenever the object may have
// become signalled. The wait loop
//   1. reads every wait word,
//   2. calls TryAcquire on each object (lowest index first; the first that
//      acquires ends the wait),
//   3. sleeps until one of the words differs from what step 1 read (futexes),
//      then starts again.
// So the publishing side must change the object's state first, then change
// its wait word (often the state word itself), then call pal::WakeWaiters.
// Nothing is lost between 1 and 3: the kernel compares the words again before
// it puts the thread to sleep.
//
// A wait word may lie in memory shared between processes (WaitWord::shared);
// then waiters of every process are woken.
//
// Objects that only turn signalled once (a process that ends, a thread that
// finishes) can embed a pal::SignalCell and forward to it, or derive from
// pal::OneShotWaitable. Objects whose readiness comes from a file descriptor
// (pidfd, pipe, socket) can have pal::WatchFd call them back when the
// descriptor becomes readable and set their cell there.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "Pal/base/handles.h"

namespace pal {

struct WaitWord {
    std::atomic<std::uint32_t>* word = nullptr;
    // Count of threads asleep on the word, or null. WakeWaiters skips the
    // system call while it is 0.
    std::atomic<std::uint32_t>* sleepers = nullptr;
    // The word lies in memory shared with other processes.
    bool shared = false;
};

class Waitable : public KernelObject {
public:
    virtual WaitWord GetWaitWord() = 0;

    // Tests the object and, when it is signalled, takes the signal as a wait
    // does (an auto-reset event is reset, a semaphore count drops by one).
    // `observed` is the wait word as read when this wait began; an object may
    // use it to tell that it was signalled in between (a manual-reset event
    // set and reset again still releases the threads that waited for it).
    virtual bool TryAcquire(std::uint32_t observed) = 0;

    // Whether the object is signalled, without taking it (for waits on all objects).
    virtual bool IsSignalled() = 0;

    // Gives back what a successful TryAcquire took, when a wait for all
    // objects could not take the others. Objects that TryAcquire does not
    // change need not override it.
    virtual void Unacquire() {}

    // Whether the calling thread's last successful TryAcquire took the object
    // over from an owner that had ended without giving it back (a mutex); the
    // wait then reports WAIT_ABANDONED_0 + index.
    virtual bool Abandoned() { return false; }

    // Whether the object may become signalled without its wait word changing:
    // a mutex whose owner thread or process ends while holding it. Nobody wakes
    // its waiters then, so the wait loop looks again every kOwnerPollMs.
    virtual bool MaySignalUnseen() { return false; }
};

// How often a wait looks again at objects that may become signalled unseen.
constexpr std::uint32_t kOwnerPollMs = 20;

// Wakes every thread waiting on the word (after the caller changed it).
void WakeWaiters(const WaitWord& w);

// The wait loop: WAIT_OBJECT_0 + index, WAIT_ABANDONED_0 + index (for a wait
// on all objects, the lowest index of those abandoned) or WAIT_TIMEOUT; it
// leaves the last error alone. 1 to 64 objects, all non-null: the exported
// functions refuse other counts with ERROR_INVALID_PARAMETER (WAIT_FAILED here).
DWORD WaitForObjects(std::span<const std::shared_ptr<Waitable>> objects, bool waitAll, DWORD milliseconds);

// A two-state signal in process memory: manual reset (Set stays until Reset)
// or auto reset (one successful TryAcquire takes it). Word layout: bit 0 is the
// state, the upper bits count the Set calls.
class SignalCell {
public:
    explicit SignalCell(bool manualReset = true, bool initialState = false);
    void Set();
    void Reset();
    bool IsSet() const;
    bool TryAcquire(std::uint32_t observed);
    void Unacquire();
    WaitWord GetWaitWord();

private:
    bool manual_;
    std::atomic<std::uint32_t> word_;
    std::atomic<std::uint32_t> sleepers_{0};
};

// A waitable object that turns signalled once and stays so (processes, threads).
class OneShotWaitable : public Waitable {
public:
    void Signal() { cell_.Set(); }
    WaitWord GetWaitWord() override { return cell_.GetWaitWord(); }
    bool TryAcquire(std::uint32_t observed) override { return cell_.IsSet(); }
    bool IsSignalled() override { return cell_.IsSet(); }

private:
    SignalCell cell_{true, false};
};

// Calls `onReadable` once, on a watcher thread of the platform layer, when `fd`
// becomes readable (or reports an error or hang-up). The descriptor must stay
// open until the call or until CancelFdWatch returns. Returns a cookie (0 when
// the descriptor cannot be watched).
std::uint64_t WatchFd(int fd, std::function<void()> onReadable);
// Stops a watch; when it returns, the callback is not running and will not run.
void CancelFdWatch(std::uint64_t cookie);

}  // namespace pal
