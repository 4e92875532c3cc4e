#pragma once
// Locks of the common library behind one interface, the scoped guard that
// holds them, and two time utilities (a nanosecond time value and a
// performance-counter stopwatch).
//
//   auto lock = synch::CCriticalSection::Create();
//   { synch::CScopedLock guard(lock); ... }
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

#include <windows.h>

namespace synch {

// A lock; the base class locks nothing.
class CAbstractLock {
public:
    virtual ~CAbstractLock();
    virtual void LockShared();
    virtual void UnlockShared();
    virtual void Lock();
    virtual void Unlock();
};

// Recursive for the owning thread; no shared mode.
class CCriticalSection : public CAbstractLock {
public:
    static std::shared_ptr<CCriticalSection> Create();
    CCriticalSection();
    ~CCriticalSection() override;
    CCriticalSection(const CCriticalSection&) = delete;
    CCriticalSection& operator=(const CCriticalSection&) = delete;

    void LockShared() override;
    void UnlockShared() override;
    void Lock() override;
    void Unlock() override;

private:
    CRITICAL_SECTION section_;
};

// Holds a lock exclusively for its scope.
class CScopedLock {
public:
    explicit CScopedLock(std::shared_ptr<CAbstractLock> lock);
    ~CScopedLock();
    CScopedLock(const CScopedLock&) = delete;
    CScopedLock& operator=(const CScopedLock&) = delete;

private:
    std::shared_ptr<CAbstractLock> lock_;
};

class IUnnamedSemaphore : public CAbstractLock {
public:
    // True when a count was taken within `milliseconds` (negative: no limit).
    [[nodiscard]] virtual bool TryLock(std::int32_t milliseconds) = 0;
};

// An unnamed Win32 semaphore. Not owned: any thread may unlock. Of initial
// count 0 it is a counting signal (Unlock signals, TryLock waits); of count 1
// a mutex that any thread may release.
class CWinUnnamedSemaphore : public IUnnamedSemaphore {
public:
    static std::shared_ptr<CWinUnnamedSemaphore> Create(std::int32_t initialCount);
    static std::shared_ptr<CWinUnnamedSemaphore> Create();  // initial count 1
    explicit CWinUnnamedSemaphore(std::int32_t initialCount);
    ~CWinUnnamedSemaphore() override;
    CWinUnnamedSemaphore(const CWinUnnamedSemaphore&) = delete;
    CWinUnnamedSemaphore& operator=(const CWinUnnamedSemaphore&) = delete;

    void LockShared() override;
    void UnlockShared() override;
    void Lock() override;
    void Unlock() override;
    [[nodiscard]] bool TryLock(std::int32_t milliseconds) override;
    // For a wait on several objects at once (TryLockFirst).
    HANDLE WaitHandle() const { return handle_; }

private:
    HANDLE handle_;
};

// A named semaphore shared with the other processes of the host; created with
// count 0 or opened when the name exists. Writes "has been created" or "has
// been opened" on the "cli" section.
class CNamedSemaphore : public CAbstractLock {
public:
    static std::shared_ptr<CNamedSemaphore> Create(const std::u16string& name);
    explicit CNamedSemaphore(const std::u16string& name);
    ~CNamedSemaphore() override;
    CNamedSemaphore(const CNamedSemaphore&) = delete;
    CNamedSemaphore& operator=(const CNamedSemaphore&) = delete;

    void LockShared() override;
    void UnlockShared() override;
    void Lock() override;
    void Unlock() override;
    [[nodiscard]] bool TryLock(std::int32_t milliseconds);
    // For a wait on several objects at once (TryLockFirst).
    HANDLE WaitHandle() const { return handle_; }

private:
    std::u16string name_;
    HANDLE handle_;
};

// Waits up to `milliseconds` (negative: no limit) until one of the objects
// (semaphores and events, no mutexes) is signalled, and takes it as a wait does: one count of
// a semaphore, the signal of an auto-reset event. Of several signalled at once
// the first in the list is taken, and only it. Its index, or -1 when none was
// signalled in time. Throws exc::win_sys_exc_t "Failed to wait for objects"
// for a handle that is no waitable object, and for none or more than 64.
[[nodiscard]] int TryLockFirst(std::initializer_list<HANDLE> objects, std::int32_t milliseconds);

// Reader/writer lock: kernel32's slim reader/writer functions when the system
// has all four, else one exclusive semaphore for shared and exclusive use alike.
class CRwLock : public CAbstractLock {
public:
    static std::shared_ptr<CRwLock> Create();
    CRwLock();
    CRwLock(const CRwLock&) = delete;
    CRwLock& operator=(const CRwLock&) = delete;

    void LockShared() override;
    void UnlockShared() override;
    void Lock() override;
    void Unlock() override;

private:
    SRWLOCK lock_;
    std::shared_ptr<CAbstractLock> fallback_;
};

// Nanoseconds since 1970-01-01 00:00 UTC (microsecond resolution).
class CNanoTime {
public:
    CNanoTime() = default;
    explicit CNanoTime(std::uint64_t nanoseconds) : value_(nanoseconds) {}
    virtual ~CNanoTime();

    static std::shared_ptr<CNanoTime> Now();
    void SetNow();
    // -1, 0 or 1 as this value is smaller than, equal to or larger than the other.
    int Compare(const std::shared_ptr<CNanoTime>& other) const;
    static std::shared_ptr<CNanoTime> AbsDiff(const std::shared_ptr<CNanoTime>& a, const std::shared_ptr<CNanoTime>& b);

    std::uint64_t Value() const { return value_; }
    void SetValue(std::uint64_t nanoseconds) { value_ = nanoseconds; }

private:
    std::uint64_t value_ = 0;
};

// Pacing: with the fill flag every locked section lasts at least the period
// (Unlock sleeps for the rest of it).
class CTimeWindow : public CAbstractLock {
public:
    static std::shared_ptr<CAbstractLock> Create(const std::shared_ptr<CNanoTime>& period);
    explicit CTimeWindow(std::shared_ptr<CNanoTime> period);

    void LockShared() override;
    void UnlockShared() override;
    void Lock() override;
    void Unlock() override;

    // Test seams: replace the sleep of Unlock (milliseconds) and the clock
    // (nanoseconds since 1970); null restores them.
    using sleep_fn_t = void (*)(std::int64_t milliseconds);
    static void SetSleepForTest(sleep_fn_t fn);
    using clock_fn_t = std::uint64_t (*)();
    static void SetClockForTest(clock_fn_t fn);

private:
    std::shared_ptr<CNanoTime> period_;
    std::shared_ptr<CNanoTime> start_;
    bool fill_ = true;
    bool strict_ = false;
};

// Start of a measurement on the performance counter.
class CQpcStopwatch {
public:
    CQpcStopwatch();
    std::int64_t Frequency() const { return frequency_; }
    std::int64_t StartMilliseconds() const { return startMs_; }
    std::uint64_t StartMicroseconds() const { return startUs_; }

private:
    std::int64_t frequency_ = 0;
    std::int64_t startMs_ = 0;
    std::uint64_t startUs_ = 0;
};

}  // namespace synch
