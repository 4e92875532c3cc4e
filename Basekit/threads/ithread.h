#pragma once
// Thread objects: IThread runs a subclass's Run on its own thread with a start
// and join protocol (a failure of Run is rethrown to the joiner); proc_thread_t
// runs one processing stage and reports its failure to the work's completion
// object.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "Basekit/runtime/exc_base.h"
#include "Basekit/synch/completion.h"
#include "Basekit/synch/locks.h"
#include "Basekit/threads/thread.h"

namespace synch {

// The stop flag that a thread's Run loop polls; the owner sets it.
class CTrigger {
public:
    virtual ~CTrigger() = default;
    void Set(bool value = true) { value_.store(value); }
    bool IsSet() const { return value_.load(); }

private:
    std::atomic<bool> value_{false};
};

class IThread {
public:
    explicit IThread(std::shared_ptr<CTrigger> stop);
    virtual ~IThread();
    IThread(const IThread&) = delete;
    IThread& operator=(const IThread&) = delete;

    // Starts the object's thread and returns once Run is about to be called.
    static void Start(std::shared_ptr<IThread> self);
    void Join();
    // True when Run has ended within `milliseconds` (negative: no limit); then
    // rethrows the failure of Run, if any.
    bool TryJoin(std::int32_t milliseconds);
    // Rethrows the stored failure of Run (every call does).
    void Notify();
    // Whether Run has ended, normally or by a failure.
    bool IsFinished() const;

protected:
    virtual void Run() = 0;
    const std::shared_ptr<CTrigger>& StopTrigger() const { return stop_; }

private:
    static void Body(const std::shared_ptr<IThread>& self);
    void Finish(boost::shared_ptr<exc::exc_base_t> failure);

    std::shared_ptr<thread_t> thread_;
    std::shared_ptr<CTrigger> stop_;
    std::shared_ptr<CAbstractLock> lock_;
    std::shared_ptr<CWinUnnamedSemaphore> started_;
    std::shared_ptr<CWinUnnamedSemaphore> finished_;
    std::int32_t state_ = 0;  // 0 not started, 1 executing, 2 finished
    boost::shared_ptr<exc::exc_base_t> failure_;
};

class async_processing_stage_t {
public:
    virtual void Run() = 0;
    virtual void GetName(std::string& name) = 0;
    virtual ~async_processing_stage_t() = default;
};

class proc_thread_t {
public:
    proc_thread_t(std::shared_ptr<i_completion_port> completion, std::shared_ptr<async_processing_stage_t> stage);
    virtual ~proc_thread_t();
    proc_thread_t(const proc_thread_t&) = delete;
    proc_thread_t& operator=(const proc_thread_t&) = delete;

    // Waits for the stage to end (60 s at most by default).
    void WaitForStage();

    // How long WaitForStage and the destructor wait for the stage; 60000 ms
    // unless a test shortens it.
    static std::int32_t StageWaitMs();
    static void SetStageWaitMsForTest(std::int32_t milliseconds);

private:
    std::shared_ptr<i_completion_port> completion_;
    std::shared_ptr<async_processing_stage_t> stage_;
    std::string name_;
    std::shared_ptr<thread_t> thread_;
};

}  // namespace synch
