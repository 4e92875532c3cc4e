/*
 * Puts threads to sleep on 32-bit words and wakes them through raw Linux futex calls. Deadlines
 * are absolute monotonic times, so a caller can repeat a wait with the same one without
 * lengthening it. WaitAny hands a single word to Wait, gives several to futex_waitv, and falls
 * back to short sleeps on the first word where the kernel lacks that call. Woken and Changed both
 * only mean that the caller must look at its words again.
 */
#include "Pal/sync/futex.h"

#include <errno.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <vector>

#ifndef SYS_futex_waitv
#define SYS_futex_waitv 449
#endif
#ifndef FUTEX2_SIZE_U32
#define FUTEX2_SIZE_U32 0x02
#endif
#ifndef FUTEX2_PRIVATE
#define FUTEX2_PRIVATE FUTEX_PRIVATE_FLAG
#endif

namespace pal::futex {
namespace {

// 1500000000 becomes 1 second and 500000000 nanoseconds.
timespec ToTimespec(std::int64_t ns) {
    timespec ts;
    ts.tv_sec = static_cast<time_t>(ns / 1000000000);
    ts.tv_nsec = static_cast<long>(ns % 1000000000);
    return ts;
}

// Relaxed order is enough: a thread that misses the flag only makes one more failing call.
std::atomic<bool> waitvMissing{false};

}  // namespace

std::int64_t MonotonicNow() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

Deadline DeadlineAfter(std::uint32_t milliseconds) {
    if (milliseconds == 0xFFFFFFFFu) return std::nullopt;
    // Widened before multiplying, since 5000 ms is already 5000000000 ns, too much for 32 bits.
    return MonotonicNow() + static_cast<std::int64_t>(milliseconds) * 1000000;
}

Result Wait(std::atomic<std::uint32_t>* word, std::uint32_t expected, bool shared, const Deadline& deadline) {
    timespec ts{};
    if (deadline) ts = ToTimespec(*deadline);
    // The bitset form takes an absolute timeout, where plain FUTEX_WAIT takes a relative one.
    // Waiter and waker must agree on the shared flag, or the wake does not find the sleeper.
    int op = FUTEX_WAIT_BITSET | (shared ? 0 : FUTEX_PRIVATE_FLAG);
    long r = syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), op, expected, deadline ? &ts : nullptr, nullptr,
                     FUTEX_BITSET_MATCH_ANY);
    if (r == 0) return Result::Woken;
    if (errno == ETIMEDOUT) return Result::TimedOut;
    return Result::Changed;  // EAGAIN (value differs) or EINTR: the caller looks again
}

Result WaitAny(std::span<const Entry> entries, const Deadline& deadline) {
    if (entries.size() == 1) return Wait(entries[0].word, entries[0].expected, entries[0].shared, deadline);
    if (!waitvMissing.load(std::memory_order_relaxed)) {
        futex_waitv v[FUTEX_WAITV_MAX];
        for (std::size_t i = 0; i < entries.size(); ++i) {
            // Zeroing also clears the reserved field, which the kernel requires to be 0.
            v[i] = futex_waitv{};
            v[i].val = entries[i].expected;
            v[i].uaddr = reinterpret_cast<std::uintptr_t>(entries[i].word);
            v[i].flags = FUTEX2_SIZE_U32 | (entries[i].shared ? 0 : FUTEX2_PRIVATE);
        }
        timespec ts{};
        if (deadline) ts = ToTimespec(*deadline);
        long r = syscall(SYS_futex_waitv, v, static_cast<unsigned>(entries.size()), 0, deadline ? &ts : nullptr,
                         CLOCK_MONOTONIC);
        if (r >= 0) return Result::Woken;
        if (errno == ETIMEDOUT) return Result::TimedOut;
        if (errno != ENOSYS) return Result::Changed;
        waitvMissing.store(true, std::memory_order_relaxed);
    }
    // Kernels without vectored waits: look at the words every millisecond.
    for (const auto& e : entries)
        if (e.word->load(std::memory_order_acquire) != e.expected) return Result::Changed;
    std::int64_t slice = MonotonicNow() + 1000000;
    if (deadline && *deadline < slice) slice = *deadline;
    Result r = Wait(entries[0].word, entries[0].expected, entries[0].shared, slice);
    // With 5 ms left, the end of a 1 ms slice is reported as Changed so that the caller checks
    // every word; with 0.4 ms left, the slice is the deadline and the timeout is real.
    if (r == Result::TimedOut && !(deadline && slice == *deadline)) return Result::Changed;
    return r;
}

void WakeAll(std::atomic<std::uint32_t>* word, bool shared) {
    int op = FUTEX_WAKE | (shared ? 0 : FUTEX_PRIVATE_FLAG);
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), op, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace pal::futex
