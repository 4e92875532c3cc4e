/*
 * Limits how long an accepted connection may run before its peer authenticates. Devices given to
 * Guard are closed by a watcher thread, started with the first of them, once the deadline passes.
 * One mutex covers the flags, and lifted_ and expired_ exclude each other: whichever is set first
 * decides, so Lift and Authenticated do nothing after expiry and Abort does nothing after a lift.
 * Devices are closed, and the watcher joined, only after the mutex is released.
 */
#include "KorvoViDuzavivededSvc/CommandServer/Connections/connection_context.h"

#include "Basekit/io/devices/close_device.h"
#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/format.h"
#include "KorvoViDuzavivededSvc/CommandServer/Connections/socket_attacher.h"

namespace korvorpc {

namespace {

thread_local std::shared_ptr<CConnectionContext> t_current;

}  // namespace

CConnectionContext::CConnectionContext(std::string peerAddress, std::chrono::milliseconds limit)
    : peerAddress_(std::move(peerAddress)), limit_(limit), deadline_(std::chrono::steady_clock::now() + limit) {}

CConnectionContext::~CConnectionContext() {
    {
        std::lock_guard<std::mutex> g(lock_);
        // Set under the lock, so that the watcher cannot test the flag, miss the notification and
        // then sleep on until the deadline.
        ending_ = true;
    }
    changed_.notify_all();
    EndWatcher();
}

void CConnectionContext::EndWatcher() {
    std::thread watcher;
    {
        std::lock_guard<std::mutex> g(lock_);
        // Taking the thread out under the lock lets only one caller join it; a second finds an
        // empty handle. The join comes after the unlock because the watcher needs the mutex to
        // leave its wait.
        watcher.swap(watcher_);
    }
    if (watcher.joinable()) watcher.join();
}

std::chrono::milliseconds CConnectionContext::Remaining() const {
    std::lock_guard<std::mutex> g(lock_);
    if (lifted_) return std::chrono::milliseconds::max();
    if (expired_) return std::chrono::milliseconds(0);
    // Cut to whole milliseconds: with 0.4 ms left this gives 0 while Expired() may still be false.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ -
                                                                            std::chrono::steady_clock::now());
    return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

bool CConnectionContext::Expired() const {
    std::lock_guard<std::mutex> g(lock_);
    return expired_;
}

void CConnectionContext::Guard(const io::io_dev_ptr& device) {
    if (!device || !dynamic_cast<io::closeable_dev_t*>(device.get())) return;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (lifted_) return;
        // Checked under the same lock as the push: a device is either listed before the watcher or
        // Abort takes the list, or it is closed below.
        if (!expired_) {
            guarded_.push_back(device);
            if (!watcher_.joinable()) watcher_ = std::thread([this] { Watch(); });
            return;
        }
    }
    io::CloseDeviceNoThrow(device);
}

std::vector<io::io_dev_ptr> CConnectionContext::TakeGuarded() {
    std::vector<io::io_dev_ptr> taken;
    taken.swap(guarded_);
    return taken;
}

void CConnectionContext::Watch() {
    std::vector<io::io_dev_ptr> expiring;
    {
        std::unique_lock<std::mutex> g(lock_);
        // The loop absorbs spurious wakeups. Lifting or destruction ends it with the list
        // untouched.
        while (!lifted_ && !ending_ && !expired_) {
            if (changed_.wait_until(g, deadline_) == std::cv_status::timeout &&
                std::chrono::steady_clock::now() >= deadline_ && !lifted_ && !ending_) {
                expired_ = true;
                expiring = TakeGuarded();
            }
        }
    }
    // Also empty after Abort, which took the devices itself, so an abort logs no timeout warning.
    if (expiring.empty()) return;
    logging::net_section().warning(util::FormatKeepError(
        "Closing the connection from [%1]: it did not authenticate within %2 ms.", peerAddress_, limit_.count()));
    for (auto& device : expiring) io::CloseDeviceNoThrow(std::move(device));
}

void CConnectionContext::Lift() {
    {
        std::lock_guard<std::mutex> g(lock_);
        if (expired_) return;
        lifted_ = true;
        guarded_.clear();
    }
    changed_.notify_all();
    // The watcher has nothing left to watch: its thread ends now and is
    // joined, so that a long session keeps no finished thread's stack.
    EndWatcher();
}

void CConnectionContext::Authenticated() {
    std::shared_ptr<CSocketAttacher> channel;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (expired_) return;
        lifted_ = true;
        authenticated_ = true;
        guarded_.clear();
        channel = channel_.lock();
    }
    changed_.notify_all();
    EndWatcher();
    if (channel) channel->Authorize(peerAddress_);
}

bool CConnectionContext::IsAuthenticated() const {
    std::lock_guard<std::mutex> g(lock_);
    return authenticated_;
}

bool CConnectionContext::Abort() {
    std::vector<io::io_dev_ptr> closing;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (lifted_) return false;
        expired_ = true;  // a device guarded later is closed at once
        closing = TakeGuarded();
    }
    changed_.notify_all();
    for (auto& device : closing) io::CloseDeviceNoThrow(std::move(device));
    return true;
}

// May come before or after Authenticated: whichever takes the lock second sees what the other
// stored and authorizes the attacher.
void CConnectionContext::SetChannel(const std::shared_ptr<CSocketAttacher>& attacher) {
    bool authenticated = false;
    {
        std::lock_guard<std::mutex> g(lock_);
        channel_ = attacher;
        authenticated = authenticated_;
    }
    if (authenticated && attacher) attacher->Authorize(peerAddress_);
}

std::shared_ptr<CConnectionContext> CConnectionContext::Current() { return t_current; }

// Scopes nest: the outer context is kept here and put back by the destructor.
CConnectionContext::CCurrent::CCurrent(std::shared_ptr<CConnectionContext> context) : previous_(std::move(t_current)) {
    t_current = std::move(context);
}

CConnectionContext::CCurrent::~CCurrent() { t_current = std::move(previous_); }

}  // namespace korvorpc
