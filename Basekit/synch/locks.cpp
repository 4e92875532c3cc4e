/*
 * Implements locks over Win32 critical sections, semaphores and slim reader/writer functions
 * behind one virtual interface, plus a time value, a pacing lock and a stopwatch. CScopedLock
 * pairs Lock with Unlock for any of the locks. Failed semaphore calls become exceptions that carry
 * the last error code. CRwLock looks up its functions once per process, under a semaphore defined
 * here, and uses such a semaphore as its lock when a function is absent. CTimeWindow excludes
 * nobody: it notes the time in Lock and sleeps in Unlock.
 */
#include "Basekit/synch/locks.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/unicode.h"

namespace synch {

// ---- CAbstractLock ----

CAbstractLock::~CAbstractLock() = default;
void CAbstractLock::LockShared() {}
void CAbstractLock::UnlockShared() {}
void CAbstractLock::Lock() {}
void CAbstractLock::Unlock() {}

// ---- CCriticalSection ----

std::shared_ptr<CCriticalSection> CCriticalSection::Create() { return std::make_shared<CCriticalSection>(); }
CCriticalSection::CCriticalSection() { InitializeCriticalSection(&section_); }
CCriticalSection::~CCriticalSection() { DeleteCriticalSection(&section_); }
void CCriticalSection::LockShared() { EnterCriticalSection(&section_); }
void CCriticalSection::UnlockShared() { LeaveCriticalSection(&section_); }
void CCriticalSection::Lock() { EnterCriticalSection(&section_); }
void CCriticalSection::Unlock() { LeaveCriticalSection(&section_); }

// ---- CScopedLock ----

CScopedLock::CScopedLock(std::shared_ptr<CAbstractLock> lock) : lock_(std::move(lock)) {
    if (!lock_) throw exc::runtime_exc_t("Failed to synchronize {null} object");
    // If Lock throws, the guard was never constructed and its destructor does not run, so no
    // unmatched Unlock follows.
    lock_->Lock();
}

CScopedLock::~CScopedLock() {
    // A destructor is noexcept by default, so an exception leaving it would end the process. A
    // failing Unlock is therefore logged instead.
    try {
        lock_->Unlock();
    } catch (const std::exception& e) {
        logging::default_section().error("Failed to destroy WSynchronize", e);
    }
}

// ---- semaphores ----

namespace {

// The ceiling of each semaphore's count. A release that would pass it fails and leaves the count
// as it was, so ReleaseOne throws.
constexpr LONG kMaximumCount = 0x40000000;

bool WaitSemaphore(HANDLE handle, std::int32_t milliseconds) {
    // Zero polls without waiting. Negative values are mapped explicitly, because a plain cast of
    // -5 would give a very long but finite wait.
    DWORD timeout = milliseconds < 0 ? INFINITE : static_cast<DWORD>(milliseconds);
    DWORD r = WaitForSingleObject(handle, timeout);
    if (r == WAIT_FAILED) throw exc::win_sys_exc_t("Failed to lock semaphore", GetLastError());
    // A time-out is an ordinary false, not an error; WAIT_FAILED has already been thrown above.
    return r == WAIT_OBJECT_0;
}

void ReleaseOne(HANDLE handle) {
    if (!ReleaseSemaphore(handle, 1, nullptr)) throw exc::win_sys_exc_t("Failed to unlock semaphore", GetLastError());
}

}  // namespace

std::shared_ptr<CWinUnnamedSemaphore> CWinUnnamedSemaphore::Create(std::int32_t initialCount) {
    return std::make_shared<CWinUnnamedSemaphore>(initialCount);
}

std::shared_ptr<CWinUnnamedSemaphore> CWinUnnamedSemaphore::Create() { return Create(1); }

CWinUnnamedSemaphore::CWinUnnamedSemaphore(std::int32_t initialCount)
    : handle_(CreateSemaphoreW(nullptr, initialCount, kMaximumCount, nullptr)) {
    if (!handle_) throw exc::win_sys_exc_t("Failed to create semaphore", GetLastError());
}

CWinUnnamedSemaphore::~CWinUnnamedSemaphore() { CloseHandle(handle_); }
bool CWinUnnamedSemaphore::TryLock(std::int32_t milliseconds) { return WaitSemaphore(handle_, milliseconds); }
void CWinUnnamedSemaphore::Lock() { WaitSemaphore(handle_, -1); }  // without a limit it only ends taken or throws
void CWinUnnamedSemaphore::Unlock() { ReleaseOne(handle_); }
void CWinUnnamedSemaphore::LockShared() { Lock(); }
void CWinUnnamedSemaphore::UnlockShared() { Unlock(); }

std::shared_ptr<CNamedSemaphore> CNamedSemaphore::Create(const std::u16string& name) {
    return std::make_shared<CNamedSemaphore>(name);
}

CNamedSemaphore::CNamedSemaphore(const std::u16string& name)
    : name_(name), handle_(CreateSemaphoreW(nullptr, 0, kMaximumCount, name.c_str())) {
    if (!handle_)
        throw exc::win_sys_exc_t("Failed to create named semaphore '" + util::WideToUtf8(name) + "'", GetLastError());
    // Must be read before the logging below, whose own system calls could overwrite the last
    // error. Opening an existing name still gives a valid handle, and the initial count of 0 is
    // then ignored in favour of the current one.
    const bool opened = GetLastError() == ERROR_ALREADY_EXISTS;
    logging::cli_section().info("Named semaphore '" + util::WideToUtf8(name) +
                                (opened ? "' has been opened" : "' has been created"));
}

CNamedSemaphore::~CNamedSemaphore() { CloseHandle(handle_); }
bool CNamedSemaphore::TryLock(std::int32_t milliseconds) { return WaitSemaphore(handle_, milliseconds); }
void CNamedSemaphore::Lock() { WaitSemaphore(handle_, -1); }  // without a limit it only ends taken or throws
void CNamedSemaphore::Unlock() { ReleaseOne(handle_); }
void CNamedSemaphore::LockShared() { Lock(); }
void CNamedSemaphore::UnlockShared() { Unlock(); }

int TryLockFirst(std::initializer_list<HANDLE> objects, std::int32_t milliseconds) {
    const DWORD timeout = milliseconds < 0 ? INFINITE : static_cast<DWORD>(milliseconds);
    const DWORD r = WaitForMultipleObjects(static_cast<DWORD>(objects.size()), objects.begin(), FALSE, timeout);
    if (r == WAIT_TIMEOUT) return -1;
    // The result encodes the index: with two handles and just the second signalled, r is
    // WAIT_OBJECT_0 + 1 and 1 is returned.
    if (r >= WAIT_OBJECT_0 && r < WAIT_OBJECT_0 + objects.size()) return static_cast<int>(r - WAIT_OBJECT_0);
    throw exc::win_sys_exc_t("Failed to wait for objects", GetLastError());  // WAIT_FAILED: no mutex is waited for
}

// ---- CRwLock ----

namespace {

using srw_fn_t = void(WINAPI*)(PSRWLOCK);

// The process-wide result of the lookup. The plain fields are written once, before resolved
// becomes true, and are read without a lock afterwards.
struct SrwFunctions {
    std::atomic<bool> resolved{false};
    bool available = false;
    srw_fn_t acquireExclusive = nullptr;
    srw_fn_t releaseExclusive = nullptr;
    srw_fn_t acquireShared = nullptr;
    srw_fn_t releaseShared = nullptr;
};

SrwFunctions& Srw() {
    static SrwFunctions functions;
    return functions;
}

// Allocated once and not deleted, so the lock stays usable for code that runs while static objects
// are being destroyed.
std::shared_ptr<CAbstractLock> ResolutionLock() {
    static std::once_flag once;
    static std::shared_ptr<CAbstractLock>* lock = nullptr;
    std::call_once(once, [] { lock = new std::shared_ptr<CAbstractLock>(CWinUnnamedSemaphore::Create(1)); });
    return *lock;
}

srw_fn_t Lookup(HMODULE module, const char* name) {
    return reinterpret_cast<srw_fn_t>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// Double-checked lookup: the first load spares later callers the semaphore, the second stops a
// thread that waited for it from repeating the work.
void ResolveSrw() {
    auto& f = Srw();
    // Pairs with the release store at the end: a thread that sees true here also sees the function
    // pointers and available.
    if (f.resolved.load(std::memory_order_acquire)) return;
    CScopedLock guard(ResolutionLock());
    if (f.resolved.load(std::memory_order_relaxed)) return;
    if (HMODULE kernel = LoadLibraryW(u"kernel32.dll")) {
        f.acquireExclusive = Lookup(kernel, "AcquireSRWLockExclusive");
        f.releaseExclusive = Lookup(kernel, "ReleaseSRWLockExclusive");
        f.acquireShared = Lookup(kernel, "AcquireSRWLockShared");
        f.releaseShared = Lookup(kernel, "ReleaseSRWLockShared");
        // One missing function rules out the whole set, since a lock taken through one mechanism
        // cannot be released through another.
        f.available = f.acquireExclusive && f.releaseExclusive && f.acquireShared && f.releaseShared;
    }
    // Set even when the library or a function was not found, so the failed lookup is not repeated
    // and available stays false.
    f.resolved.store(true, std::memory_order_release);
}

}  // namespace

std::shared_ptr<CRwLock> CRwLock::Create() { return std::make_shared<CRwLock>(); }

CRwLock::CRwLock() : lock_{nullptr} {
    ResolveSrw();
    // The mechanism is chosen here for the object's lifetime; the four methods below just test
    // fallback_. Under the fallback a second reader waits like a writer, so nested shared locking
    // on one thread would block.
    if (!Srw().available) fallback_ = CWinUnnamedSemaphore::Create(1);
}

void CRwLock::LockShared() {
    if (fallback_)
        fallback_->LockShared();
    else
        Srw().acquireShared(&lock_);
}

void CRwLock::UnlockShared() {
    if (fallback_)
        fallback_->UnlockShared();
    else
        Srw().releaseShared(&lock_);
}

void CRwLock::Lock() {
    if (fallback_)
        fallback_->Lock();
    else
        Srw().acquireExclusive(&lock_);
}

void CRwLock::Unlock() {
    if (fallback_)
        fallback_->Unlock();
    else
        Srw().releaseExclusive(&lock_);
}

// ---- CNanoTime ----

CNanoTime::~CNanoTime() = default;

std::shared_ptr<CNanoTime> CNanoTime::Now() {
    auto t = std::make_shared<CNanoTime>();
    t->SetNow();
    return t;
}

void CNanoTime::SetNow() {
    FILETIME ft{};
    GetSystemTimeAsFileTime(&ft);
    // A FILETIME counts 100 ns ticks since 1601, split into two 32-bit halves.
    std::uint64_t f = (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    if (f == 0) {
        value_ = 0;
        return;
    }
    // Ticks divided by 10 are microseconds, and the subtraction moves the origin from 1601 to
    // 1970. A tick count of 116444736000000010 gives us = 1 and a value of 1000 ns.
    std::uint64_t us = f / 10 - 11644473600000000ull;
    value_ = (us % 1000000) * 1000 +
             static_cast<std::uint64_t>(static_cast<std::uint32_t>(us / 1000000)) * 1000000000ull;
}

int CNanoTime::Compare(const std::shared_ptr<CNanoTime>& other) const {
    if (value_ < other->value_) return -1;
    if (value_ > other->value_) return 1;
    return 0;
}

std::shared_ptr<CNanoTime> CNanoTime::AbsDiff(const std::shared_ptr<CNanoTime>& a,
                                              const std::shared_ptr<CNanoTime>& b) {
    // The values are unsigned, so the smaller is taken from the larger to avoid wrapping: 3 and 9
    // give 6 in either order.
    std::uint64_t x = a->Value(), y = b->Value();
    return std::make_shared<CNanoTime>(x > y ? x - y : y - x);
}

// ---- CTimeWindow ----

namespace {

// Shared by all windows of the process, not held per object; atomic because windows on other
// threads may read them during a change.
std::atomic<CTimeWindow::sleep_fn_t> sleepOverride{nullptr};
std::atomic<CTimeWindow::clock_fn_t> clockOverride{nullptr};

std::shared_ptr<CNanoTime> WindowNow() {
    if (auto fn = clockOverride.load()) return std::make_shared<CNanoTime>(fn());
    return CNanoTime::Now();
}

void SleepMs(std::int64_t ms) {
    // The replacement is called for 0 ms too, whereas the real path skips a sleep that is not
    // positive.
    if (auto fn = sleepOverride.load()) {
        fn(ms);
        return;
    }
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

std::shared_ptr<CAbstractLock> CTimeWindow::Create(const std::shared_ptr<CNanoTime>& period) {
    return std::make_shared<CTimeWindow>(period);
}

CTimeWindow::CTimeWindow(std::shared_ptr<CNanoTime> period)
    : period_(std::move(period)), start_(std::make_shared<CNanoTime>(0)) {}

// One start time per object: a second Lock before Unlock overwrites it, so a window measures one
// section at a time.
void CTimeWindow::Lock() { start_ = WindowNow(); }
void CTimeWindow::LockShared() { Lock(); }
void CTimeWindow::UnlockShared() { Unlock(); }

void CTimeWindow::Unlock() {
    // The distance is absolute, so a system clock that was set back does not produce a wrapped,
    // huge elapsed time.
    auto elapsed = CNanoTime::AbsDiff(start_, WindowNow());
    // Strictly longer sections leave here without a sleep. A section of exactly the period goes on
    // and asks for 0 ms.
    if (period_->Compare(elapsed) < 0) {
        if (strict_) throw exc::runtime_exc_t("Real time criterion isn't satisfied");
        return;
    }
    if (fill_) {
        // The rest in milliseconds, cut to a whole number: a period of 1 s and a section of 0.1 s
        // give (1.0 - 0.1) * 1000 = 900.
        double ms = (static_cast<double>(period_->Value()) / 1e9 - static_cast<double>(elapsed->Value()) / 1e9) * 1000;
        SleepMs(static_cast<std::int64_t>(ms));
    }
}

void CTimeWindow::SetSleepForTest(sleep_fn_t fn) { sleepOverride.store(fn); }
void CTimeWindow::SetClockForTest(clock_fn_t fn) { clockOverride.store(fn); }

// ---- CQpcStopwatch ----

CQpcStopwatch::CQpcStopwatch() {
    LARGE_INTEGER f{}, c{};
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&c);
    frequency_ = f.QuadPart;
    // Both start values come from the one counter reading. At 10000000 counts per second, a
    // reading of 12345678 gives 1234 ms and 1234567 us. Multiplying before dividing keeps the
    // fraction of a second.
    startMs_ = c.QuadPart * 1000 / frequency_;
    startUs_ = static_cast<std::uint64_t>(static_cast<double>(c.QuadPart) * 1000000.0 /
                                          static_cast<double>(frequency_));
}

}  // namespace synch
