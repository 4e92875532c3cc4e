/*
 * Runs work on separate threads and brings its end and its failure back to the owner. For IThread,
 * Start waits until the body has marked itself as executing, and a joiner gets through once the
 * body gives back the finished_ semaphore; a stored failure is then rethrown to it. proc_thread_t
 * starts its stage in the constructor and sends a failure to the completion object instead. Its
 * wait and its destructor share one time limit, and the destructor fails work that is still open.
 */
#include "Basekit/threads/ithread.h"

#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/exceptions.h"

namespace synch {

// started_ has no unit until the body signals it. finished_ begins with one, so joining an object
// that was never started returns at once; the body takes that unit for as long as Run lasts.
IThread::IThread(std::shared_ptr<CTrigger> stop)
    : stop_(std::move(stop)),
      lock_(CCriticalSection::Create()),
      started_(CWinUnnamedSemaphore::Create(0)),
      finished_(CWinUnnamedSemaphore::Create(1)) {}

IThread::~IThread() {
    try {
        CScopedLock guard(lock_);
        thread_.reset();  // joins the OS thread unless this is that thread
        failure_.reset();
    } catch (const std::exception& e) {
        logging::default_section().error("At ~IThread().", e);
    }
}

void IThread::Start(std::shared_ptr<IThread> self) {
    // Held until the body has reported its start, which is why the body can set state_ to 1
    // without taking the lock itself.
    CScopedLock guard(self->lock_);
    switch (self->state_) {
        case 0: break;
        case 1: throw exc::runtime_exc_t("Failed to start thread: Thread already executing");
        case 2: throw exc::runtime_exc_t("Failed to start thread: Thread already finished");
        default: throw exc::runtime_exc_t("Failed to start thread: Invalid state code");
    }
    // The thread holds the object only while its body runs (Start holds it until then), so that
    // an object whose owner never joins is not kept alive by its own thread member.
    std::weak_ptr<IThread> weak = self;
    self->thread_ = std::make_shared<thread_t>(
        [weak](void*) {
            if (auto strong = weak.lock()) Body(strong);
        },
        nullptr, "IThread");
    if (!self->started_->TryLock(-1)) throw exc::runtime_exc_t("Failed to wait for thread");
    // Puts back the unit that the wait has just taken, so the semaphore stays signalled.
    self->started_->Unlock();
}

void IThread::Body(const std::shared_ptr<IThread>& self) {
    std::shared_ptr<IThread> keep = self;
    // Must come before started_ is released: once Start has returned, a TryJoin(0) has to find the
    // unit taken while Run is going on.
    keep->finished_->TryLock(-1);
    keep->state_ = 1;  // Start holds the state lock and waits for "started"
    keep->started_->Unlock();
    try {
        keep->Run();
        {
            // The state changes before finished_ is released, so whoever gets through a join
            // already sees IsFinished() as true.
            CScopedLock guard(keep->lock_);
            keep->state_ = 2;
        }
        keep->finished_->Unlock();
    } catch (const exc::exc_base_t& e) {
        try {
            // The clone keeps the exception's own type, so a joiner can catch it as, say,
            // runtime_exc_t. Finish comes before the log call so that a logging error cannot hold
            // back the joiners.
            keep->Finish(e.clone());
            logging::cli_section().error("Abnormal termination of thread\n" + std::string(e.what()));
        } catch (const std::exception&) {
        }
    } catch (const std::exception& e) {
        try {
            // Exceptions from outside the exc_base_t family keep only their text.
            keep->Finish(boost::shared_ptr<exc::exc_base_t>(new exc::exc_base_t(e.what())));
            logging::cli_section().error("Abnormal termination of thread\n" + std::string(e.what()));
        } catch (const std::exception&) {
        }
    }
}

void IThread::Finish(boost::shared_ptr<exc::exc_base_t> failure) {
    {
        // The failure is stored before finished_ is released, so a joiner that gets through finds
        // it in Notify.
        CScopedLock guard(lock_);
        failure_ = std::move(failure);
        state_ = 2;
    }
    finished_->Unlock();
}

void IThread::Join() {
    if (!TryJoin(-1)) throw exc::runtime_exc_t("Failed to join to the thread");
}

bool IThread::TryJoin(std::int32_t milliseconds) {
    // Taking the unit admits one joiner at a time; the others wait here until it is put back
    // below.
    if (!finished_->TryLock(milliseconds)) return false;
    std::shared_ptr<thread_t> thread;
    {
        CScopedLock guard(lock_);
        // Moved out under the lock so that the wait for the exit runs without it. Later joiners
        // find the member empty and skip that wait.
        thread = std::move(thread_);
    }
    if (thread) {
        // The body has ended; what is left is the thread's exit, which its destructor waits for in any case.
        static_cast<void>(thread->timed_join(milliseconds < 0 ? INFINITE : static_cast<DWORD>(milliseconds)));
        thread.reset();
    }
    // Given back before Notify, which may throw; otherwise a failed Run would block the next
    // joiner.
    finished_->Unlock();
    Notify();
    return true;
}

bool IThread::IsFinished() const {
    CScopedLock guard(lock_);
    return state_ == 2;
}

void IThread::Notify() {
    boost::shared_ptr<exc::exc_base_t> copy;
    {
        CScopedLock guard(lock_);
        // Only the pointer is copied under the lock; the rethrow happens outside it, and failure_
        // stays set for later calls.
        copy = failure_;
    }
    if (copy) copy->rethrow();
}

// ---- proc_thread_t ----

namespace {
std::atomic<std::int32_t> stageWaitMs{60000};

std::string StageName(const std::shared_ptr<async_processing_stage_t>& stage) {
    std::string name;
    stage->GetName(name);
    return name;
}
}  // namespace

std::int32_t proc_thread_t::StageWaitMs() { return stageWaitMs.load(); }
void proc_thread_t::SetStageWaitMsForTest(std::int32_t milliseconds) { stageWaitMs.store(milliseconds); }

// name_ is read from the member stage_, not from the moved-out parameter, and relies on stage_
// being declared before it.
proc_thread_t::proc_thread_t(std::shared_ptr<i_completion_port> completion,
                             std::shared_ptr<async_processing_stage_t> stage)
    : completion_(std::move(completion)), stage_(std::move(stage)), name_(StageName(stage_)) {
    // The extra level of pointer lets the thread function drop the stage as soon as it has ended,
    // even while the thread object still keeps the function.
    auto holder = std::make_shared<std::shared_ptr<async_processing_stage_t>>(stage_);
    auto completion_copy = completion_;
    std::string name = name_;
    thread_ = std::make_shared<thread_t>(
        [holder, completion_copy, name](void*) {
            try {
                (*holder)->Run();
            } catch (const std::exception& e) {
                std::string text = util::Format("Processing thread has failed. Thread name: [{}]", name);
                try {
                    // A failure already recorded in the completion object is kept; this one is
                    // then only logged.
                    if (!completion_copy->IsFailed()) completion_copy->FailWithContext(text, e);
                } catch (...) {
                }
                logging::default_section().error(text, e);
            }
            holder->reset();
        },
        nullptr, util::Format("(async) %1", name_));
    stage_.reset();  // the thread holds the stage from here on
}

void proc_thread_t::WaitForStage() {
    try {
        // An ended stage returns at once, without a log line. A failure of the stage is not thrown
        // here, since it went to the completion object.
        if (!thread_->done_event()->wait(0)) {
            const std::int32_t ms = StageWaitMs();
            // Whole seconds: 60000 ms gives 60, while 200 ms gives 0.
            logging::default_section().info(
                util::Format("Awaiting [%1] sec for stage [%2] to complete.", ms / 1000, name_));
            thread_->join_or_throw(ms);
        }
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to wait for processing stage to finish.", e);
    }
}

proc_thread_t::~proc_thread_t() {
    try {
        if (thread_ && !thread_->done_event()->wait(0)) {
            // An outcome already recorded is left alone. Otherwise the work is marked as stopped
            // before the wait, so others can see the end without waiting for this thread.
            if (!completion_->IsDone()) {
                exc::runtime_exc_t e("Operation is terminated.");
                e.add_event(exc::trace_event_stopped);
                completion_->Fail(e);
            }
            thread_->join_or_throw(StageWaitMs());
        }
    } catch (const std::exception& e) {
        logging::default_section().error("At ~proc_thread_t().", e);
    }
}

}  // namespace synch
