#include "Pal/sync/waitable.h"

#include <array>

#include "Pal/base/winerror.h"
#include "Pal/sync/cells.h"
#include "Pal/sync/futex.h"

namespace pal {

void WakeWaiters(const WaitWord& w) {
    if (w.sleepers && w.sleepers->load(std::memory_order_seq_cst) == 0) return;
    futex::WakeAll(w.word, w.shared);
}

DWORD WaitForObjects(std::span<const std::shared_ptr<Waitable>> objects, bool waitAll, DWORD milliseconds) {
    const std::size_t n = objects.size();
    if (n == 0 || n > MAXIMUM_WAIT_OBJECTS) return WAIT_FAILED;  // the callers refuse such counts before
    const futex::Deadline deadline = futex::DeadlineAfter(milliseconds);
    // At most 64 objects: the wait keeps its bookkeeping on the stack.
    std::array<WaitWord, MAXIMUM_WAIT_OBJECTS> words;
    std::array<std::uint32_t, MAXIMUM_WAIT_OBJECTS> observed;
    std::array<futex::Entry, MAXIMUM_WAIT_OBJECTS> entries;
    for (std::size_t i = 0; i < n; ++i) {
        words[i] = objects[i]->GetWaitWord();
        observed[i] = words[i].word->load(std::memory_order_acquire);
    }
    bool first = true;
    for (;;) {
        for (std::size_t i = 0; i < n; ++i) {
            std::uint32_t now = first ? observed[i] : words[i].word->load(std::memory_order_acquire);
            entries[i] = futex::Entry{words[i].word, now, words[i].shared};
        }
        first = false;

        if (!waitAll) {
            for (std::size_t i = 0; i < n; ++i) {
                if (!objects[i]->TryAcquire(observed[i])) continue;
                return (objects[i]->Abandoned() ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + static_cast<DWORD>(i);
            }
        } else {
            bool ready = true;
            for (std::size_t i = 0; i < n && ready; ++i) ready = objects[i]->IsSignalled();
            if (ready) {
                std::size_t taken = 0;
                while (taken < n && objects[taken]->TryAcquire(entries[taken].expected)) ++taken;
                if (taken == n) {
                    for (std::size_t i = 0; i < n; ++i)
                        if (objects[i]->Abandoned()) return WAIT_ABANDONED_0 + static_cast<DWORD>(i);
                    return WAIT_OBJECT_0;
                }
                // Another thread took one of them in between: give back and look again.
                while (taken > 0) objects[--taken]->Unacquire();
                continue;
            }
        }

        if (milliseconds == 0 || (deadline && futex::MonotonicNow() >= *deadline)) return WAIT_TIMEOUT;

        // An owner that ends wakes nobody: such objects are looked at again in slices.
        futex::Deadline sleepUntil = deadline;
        for (std::size_t i = 0; i < n; ++i) {
            if (!objects[i]->MaySignalUnseen()) continue;
            const std::int64_t slice = futex::MonotonicNow() + std::int64_t{kOwnerPollMs} * 1000000;
            if (!sleepUntil || slice < *sleepUntil) sleepUntil = slice;
            break;
        }
        for (std::size_t i = 0; i < n; ++i)
            if (words[i].sleepers) words[i].sleepers->fetch_add(1, std::memory_order_seq_cst);
        futex::WaitAny(std::span<const futex::Entry>(entries.data(), n), sleepUntil);
        for (std::size_t i = 0; i < n; ++i)
            if (words[i].sleepers) words[i].sleepers->fetch_sub(1, std::memory_order_relaxed);
    }
}

// ---- SignalCell ----

SignalCell::SignalCell(bool manualReset, bool initialState) : manual_(manualReset), word_(initialState ? 1u : 0u) {}

void SignalCell::Set() { cells::EventSet(GetWaitWord()); }
void SignalCell::Reset() { cells::EventReset(GetWaitWord()); }
bool SignalCell::IsSet() const { return word_.load(std::memory_order_acquire) & 1u; }
bool SignalCell::TryAcquire(std::uint32_t observed) { return cells::EventTryAcquire(GetWaitWord(), manual_, observed); }

void SignalCell::Unacquire() {
    if (!manual_) Set();
}

WaitWord SignalCell::GetWaitWord() { return WaitWord{&word_, &sleepers_, false}; }

}  // namespace pal
