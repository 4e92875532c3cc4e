// Critical sections and slim reader/writer locks.
#include <new>

#include "Pal/sync/futex.h"
#include "Pal/sync/synchapi.h"

namespace {

// The mutex is built in the section's raw bytes, so InitializeCriticalSection must have run before
// this reference is used.
std::recursive_mutex& Mutex(LPCRITICAL_SECTION section) {
    return *std::launder(reinterpret_cast<std::recursive_mutex*>(section->Opaque));
}

// The lock word: the low half holds the state (bit 31: held exclusively; bits
// 0-30: shared holders), the high half counts sleepers (bits 0-15 writers,
// 16-31 readers). Readers let waiting writers go first.
constexpr std::uint32_t kExclusive = 0x80000000u;
// One sleeper of each kind, as added to the sleeper word: two writers and a reader make
// 0x00010002.
constexpr std::uint32_t kWriter = 1u;
constexpr std::uint32_t kReader = 1u << 16;

std::atomic<std::uint32_t>& State(PSRWLOCK lock) {
    return reinterpret_cast<std::atomic<std::uint32_t>*>(&lock->Ptr)[0];
}
std::atomic<std::uint32_t>& Sleepers(PSRWLOCK lock) {
    return reinterpret_cast<std::atomic<std::uint32_t>*>(&lock->Ptr)[1];
}
static_assert(sizeof(SRWLOCK) == 2 * sizeof(std::uint32_t));

void WakeIfSleepers(PSRWLOCK lock) {
    // A writer counts itself and then reads the state; a release changes the state and then reads
    // the count. With sequentially consistent order at least one sees the other, so the writer
    // either finds the lock free or is woken.
    if (Sleepers(lock).load(std::memory_order_seq_cst) != 0) pal::futex::WakeAll(&State(lock), false);
}

}  // namespace

void InitializeCriticalSection(LPCRITICAL_SECTION section) { new (section->Opaque) std::recursive_mutex; }

// The spin count is ignored, as are the count and flags of the Ex form.
BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION section, DWORD) {
    InitializeCriticalSection(section);
    return TRUE;
}

BOOL InitializeCriticalSectionEx(LPCRITICAL_SECTION section, DWORD, DWORD) {
    InitializeCriticalSection(section);
    return TRUE;
}

void DeleteCriticalSection(LPCRITICAL_SECTION section) { Mutex(section).~recursive_mutex(); }
// The owner may enter again and must leave as many times as it entered.
void EnterCriticalSection(LPCRITICAL_SECTION section) { Mutex(section).lock(); }
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section) { return Mutex(section).try_lock() ? TRUE : FALSE; }
void LeaveCriticalSection(LPCRITICAL_SECTION section) { Mutex(section).unlock(); }

void InitializeSRWLock(PSRWLOCK lock) {
    State(lock).store(0, std::memory_order_relaxed);
    Sleepers(lock).store(0, std::memory_order_relaxed);
}

BOOLEAN TryAcquireSRWLockExclusive(PSRWLOCK lock) {
    std::uint32_t expected = 0;
    // The strong form is needed without a loop: the weak one may fail on a free lock.
    return State(lock).compare_exchange_strong(expected, kExclusive, std::memory_order_acquire) ? 1 : 0;
}

void AcquireSRWLockExclusive(PSRWLOCK lock) {
    auto& state = State(lock);
    for (;;) {
        std::uint32_t s = 0;
        if (state.compare_exchange_weak(s, kExclusive, std::memory_order_acquire)) return;
        Sleepers(lock).fetch_add(kWriter, std::memory_order_seq_cst);
        s = state.load(std::memory_order_seq_cst);
        // The kernel sleeps only if the state still equals s, so a release after the load above
        // makes this return at once.
        if (s != 0) pal::futex::Wait(&state, s, false, std::nullopt);
        Sleepers(lock).fetch_sub(kWriter, std::memory_order_relaxed);
    }
}

void ReleaseSRWLockExclusive(PSRWLOCK lock) {
    // An exclusive holder is alone, so the state is exactly kExclusive and can be stored over.
    State(lock).store(0, std::memory_order_seq_cst);
    WakeIfSleepers(lock);
}

BOOLEAN TryAcquireSRWLockShared(PSRWLOCK lock) {
    auto& state = State(lock);
    std::uint32_t s = state.load(std::memory_order_relaxed);
    // Unlike AcquireSRWLockShared, this does not give way to sleeping writers; only an exclusive
    // holder makes it fail.
    while (!(s & kExclusive))
        if (state.compare_exchange_weak(s, s + 1, std::memory_order_acquire)) return 1;
    return 0;
}

void AcquireSRWLockShared(PSRWLOCK lock) {
    auto& state = State(lock);
    auto& sleepers = Sleepers(lock);
    for (;;) {
        std::uint32_t s = state.load(std::memory_order_relaxed);
        // With state 2 and one sleeping writer, a new reader queues instead of making it 3.
        if (!(s & kExclusive) && (sleepers.load(std::memory_order_relaxed) & 0xFFFFu) == 0 &&
            state.compare_exchange_weak(s, s + 1, std::memory_order_acquire))
            return;
        sleepers.fetch_add(kReader, std::memory_order_seq_cst);
        s = state.load(std::memory_order_seq_cst);
        if ((s & kExclusive) || (sleepers.load(std::memory_order_seq_cst) & 0xFFFFu) != 0)
            pal::futex::Wait(&state, s, false, std::nullopt);
        sleepers.fetch_sub(kReader, std::memory_order_relaxed);
    }
}

void ReleaseSRWLockShared(PSRWLOCK lock) {
    // The old value 1 marks the last reader. Going from 3 to 2 wakes nobody, as a writer needs 0.
    if (State(lock).fetch_sub(1, std::memory_order_seq_cst) == 1) WakeIfSleepers(lock);
}
