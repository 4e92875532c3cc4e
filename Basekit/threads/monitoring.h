#pragma once
// Thread monitoring: the process-wide table of the threads started through the
// common thread classes, each with the stack of scope traces open on it.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/thread/shared_mutex.hpp>

#include <windows.h>

namespace monitoring {

struct activity_t {
    std::uint32_t tick = 0;  // GetTickCount when the scope opened
    std::string text;
};

class CThreadState {
public:
    CThreadState(std::string role, DWORD threadId) : role_(std::move(role)), threadId_(threadId) {}

    const std::string& Role() const { return role_; }
    DWORD ThreadId() const { return threadId_; }

    // Called by the owning thread as its scope traces open and close.
    void AddActivity(const std::string& text);
    void RemoveLastActivity();
    // A copy of the open scopes, innermost last; any thread may ask.
    std::vector<activity_t> Activities() const;

private:
    std::string role_;
    DWORD threadId_;
    mutable std::mutex lock_;  // for readers on other threads
    std::vector<activity_t> activities_;
};

class CThreadStatesCollection {
public:
    static std::shared_ptr<CThreadStatesCollection> Instance();

    void Add(const std::shared_ptr<CThreadState>& state);
    // The calling thread's state; empty when it is not registered.
    std::shared_ptr<CThreadState> GetCurrent();
    // Every registered thread, by id.
    std::vector<std::shared_ptr<CThreadState>> GetStates();

    bool IsVerbose() const { return verbose_; }
    void SetVerbose(bool verbose) { verbose_ = verbose; }

private:
    friend class CThreadStateRegistration;
    boost::shared_mutex mutex_;
    std::map<DWORD, std::shared_ptr<CThreadState>> states_;
    std::atomic<bool> verbose_{true};
};

// Scope object of a thread body: the thread is listed for its life.
class CThreadStateRegistration {
public:
    CThreadStateRegistration(const std::string& role, DWORD parentThreadId);
    ~CThreadStateRegistration();
    CThreadStateRegistration(const CThreadStateRegistration&) = delete;
    CThreadStateRegistration& operator=(const CThreadStateRegistration&) = delete;

    const std::shared_ptr<CThreadState>& State() const { return state_; }

private:
    std::shared_ptr<CThreadState> state_;
    std::shared_ptr<CThreadStatesCollection> collection_;
};

}  // namespace monitoring
