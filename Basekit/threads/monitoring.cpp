/*
 * Keeps a table of running threads and, for each, the stack of activities open on it. A
 * CThreadStateRegistration on a thread's stack adds its state and removes it again at the end. The
 * hooks installed with the collection look up the calling thread's state and push or pop on it.
 * The table has a shared lock for many readers, and each state has its own mutex for its
 * activities.
 */
#include "Basekit/threads/monitoring.h"

#include <boost/thread/locks.hpp>

#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/format.h"

namespace monitoring {

void CThreadState::AddActivity(const std::string& text) {
    std::lock_guard<std::mutex> g(lock_);
    activities_.push_back(activity_t{GetTickCount(), text});
}

void CThreadState::RemoveLastActivity() {
    std::lock_guard<std::mutex> g(lock_);
    // An unmatched call is ignored, since pop_back on an empty vector is undefined.
    if (!activities_.empty()) activities_.pop_back();
}

std::vector<activity_t> CThreadState::Activities() const {
    std::lock_guard<std::mutex> g(lock_);
    // The copy is made before the guard releases the mutex, so the caller can read it while the
    // thread goes on.
    return activities_;
}

namespace {

std::shared_ptr<CThreadState> CurrentState() { return CThreadStatesCollection::Instance()->GetCurrent(); }
void AddActivity(CThreadState& state, const std::string& text) { state.AddActivity(text); }
void RemoveLastActivity(CThreadState& state) { state.RemoveLastActivity(); }

// From the collection's creation on, scope traces record their activity here.
const logging::activity_hooks_t kHooks{&CurrentState, &AddActivity, &RemoveLastActivity};

}  // namespace

std::shared_ptr<CThreadStatesCollection> CThreadStatesCollection::Instance() {
    static std::mutex creation;
    static std::shared_ptr<CThreadStatesCollection> instance;
    static std::atomic<bool> created{false};
    // Once the flag is set, callers skip the mutex; acquire and release make the finished pointer
    // visible to them. Threads that arrive earlier queue on the mutex and check instance again, so
    // only one creates it.
    if (!created.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> g(creation);
        if (!instance) {
            instance = std::make_shared<CThreadStatesCollection>();
            created.store(true, std::memory_order_release);
            // Installed after created is set, so a hook that calls Instance takes the short path
            // and does not wait for the creation mutex.
            logging::install_activity_hooks(&kHooks);
        }
    }
    return instance;
}

void CThreadStatesCollection::Add(const std::shared_ptr<CThreadState>& state) {
    boost::unique_lock<boost::shared_mutex> g(mutex_);
    // Assignment replaces an entry left under the same id, as the system may reuse thread ids.
    states_[state->ThreadId()] = state;
}

std::shared_ptr<CThreadState> CThreadStatesCollection::GetCurrent() {
    boost::shared_lock<boost::shared_mutex> g(mutex_);
    auto it = states_.find(GetCurrentThreadId());
    // Null for an unregistered thread, so callers have to check the result.
    return it == states_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<CThreadState>> CThreadStatesCollection::GetStates() {
    boost::shared_lock<boost::shared_mutex> g(mutex_);
    std::vector<std::shared_ptr<CThreadState>> out;
    // The shared pointers keep the states usable even after their threads have left the table.
    for (auto& [id, state] : states_) out.push_back(state);
    return out;
}

// Must be constructed on the thread it describes, because the id is taken from the caller.
CThreadStateRegistration::CThreadStateRegistration(const std::string& role, DWORD parentThreadId)
    : state_(std::make_shared<CThreadState>(role, GetCurrentThreadId())),
      collection_(CThreadStatesCollection::Instance()) {
    if (collection_->IsVerbose())
        logging::default_section().trace(util::Format("Thread started.  Role: '%1', thread id: %2, parent id: %3.",
                                                      role, state_->ThreadId(), parentThreadId));
    collection_->Add(state_);
}

CThreadStateRegistration::~CThreadStateRegistration() {
    try {
        {
            boost::unique_lock<boost::shared_mutex> g(collection_->mutex_);
            // Erased under the stored id; the inner scope gives up the table's lock before
            // logging, so other threads are not held up by it.
            collection_->states_.erase(state_->ThreadId());
        }
        if (collection_->IsVerbose())
            logging::default_section().trace(util::Format("Thread finished. Role: '%1'.", state_->Role()));
    } catch (...) {
    }
}

}  // namespace monitoring
