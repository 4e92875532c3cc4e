#pragma once
// Workload counters: per thread and kind of blocking operation, the time spent
// in such operations against the time between them, and the bytes moved. A
// thread's context keeps a stack of running counters, so that a nested
// operation pauses the enclosing one.
#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <windows.h>

namespace workload {
class CTimeRatioCounter;
}

namespace synch {

// The per-thread context: parent, attribute and the stack of running counters.
class CThreadContext {
public:
    // The calling thread's context, created on first use, released when the thread ends.
    static std::shared_ptr<CThreadContext> Current();

    void SetParent(std::shared_ptr<CThreadContext> parent);
    std::shared_ptr<CThreadContext> Parent();
    // The attribute, else the parent's, else empty.
    std::optional<std::int32_t> GetAttribute();

    void PushCounter(const std::shared_ptr<workload::CTimeRatioCounter>& counter);
    void PopCounter(const std::shared_ptr<workload::CTimeRatioCounter>& counter, std::int64_t amount,
                    const boost::posix_time::ptime& now);
    // The running counter (front of the stack), or empty.
    std::shared_ptr<workload::CTimeRatioCounter> Top();

private:
    std::shared_ptr<CThreadContext> parent_;
    std::recursive_mutex mutex_;
    std::optional<std::int32_t> attribute_;
    std::deque<std::shared_ptr<workload::CTimeRatioCounter>> counters_;
};

}  // namespace synch

namespace workload {

// Microseconds of the performance counter.
std::int64_t MicrosecondClock();

class CTimeRatioCounter {
public:
    enum State : std::uint32_t { New = 0, Running = 1, Paused = 2 };

    explicit CTimeRatioCounter(std::optional<std::int32_t> attribute);

    void Start();
    void Pause();

    std::optional<std::int32_t> Attribute() const { return attribute_; }
    std::uint32_t GetState() const { return state_; }
    std::int64_t LastAmount() const { return lastAmount_; }
    void SetLastAmount(std::int64_t amount) { lastAmount_ = amount; }
    const boost::posix_time::ptime& LastActivity() const { return lastActivity_; }
    void SetLastActivity(const boost::posix_time::ptime& t) { lastActivity_ = t; }
    std::int64_t RunningTotal() const { return runningTotal_; }
    std::int64_t ElapsedTotal() const { return elapsedTotal_; }
    float Ratio() const { return ratio_; }
    std::int64_t TotalAmount() const { return totalAmount_; }

private:
    void Resume();

    std::optional<std::int32_t> attribute_;
    std::uint32_t state_ = New;
    std::int64_t runStart_ = 0;
    std::int64_t pauseStart_ = 0;
    std::int64_t lastAmount_ = 0;
    boost::posix_time::ptime lastActivity_;
    std::int64_t runningTotal_ = 0;
    std::int64_t elapsedTotal_ = 0;
    float ratio_ = 0;
    std::int64_t totalAmount_ = 0;
};

class CCounterGroup {
public:
    CCounterGroup();

    void Start();
    void Stop(std::int64_t amount);
    // The thread's counter, created when missing (with the calling thread's attribute).
    std::shared_ptr<CTimeRatioCounter> GetThreadCounter(DWORD threadId);
    void FlushThread();
    // Erases counters idle for 121 s or more, at most every 120 s.
    void PurgeIfDue(const boost::posix_time::ptime& now);
    // The thread's counter without creating one (empty when none).
    std::shared_ptr<CTimeRatioCounter> FindThreadCounter(DWORD threadId);

private:
    std::shared_ptr<CTimeRatioCounter> GetThreadCounterLocked(DWORD threadId);
    void PurgeIfDueLocked(const boost::posix_time::ptime& now);

    std::mutex mutex_;
    std::map<DWORD, std::shared_ptr<CTimeRatioCounter>> counters_;
    boost::posix_time::ptime lastPurge_;
};

enum : std::size_t { kFileRead = 3, kFileWrite = 4, kSocketSend = 5, kSocketReceive = 6 };

// The seven process-wide groups, created together on first use.
std::array<CCounterGroup, 7>& GetCounterGroups();

void StopSocketRead(std::int64_t amount);
void StopSocketWrite(std::int64_t amount);
// Run at the end of every thread body: groups 0 and 2 to 6.
void FlushThreadCounters();

}  // namespace workload
