// One watcher thread per process that calls back when watched descriptors turn readable.
#include <errno.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "Pal/sync/waitable.h"

namespace pal {
namespace {

class FdWatcher {
public:
    FdWatcher() {
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
        wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = 0;
        epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
        std::thread([this] { Run(); }).detach();  // lives as long as the process
    }

    std::uint64_t Add(int fd, std::function<void()> fn) {
        std::lock_guard<std::mutex> g(lock_);
        std::uint64_t cookie = ++next_;
        watches_[cookie] = std::move(fn);
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLONESHOT;
        ev.data.u64 = cookie;
        if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
            watches_.erase(cookie);
            return 0;
        }
        fds_[cookie] = fd;
        return cookie;
    }

    void Cancel(std::uint64_t cookie) {
        std::unique_lock<std::mutex> g(lock_);
        auto it = fds_.find(cookie);
        if (it != fds_.end()) {
            epoll_ctl(epoll_, EPOLL_CTL_DEL, it->second, nullptr);
            fds_.erase(it);
        }
        watches_.erase(cookie);
        if (std::this_thread::get_id() == thread_) return;  // cancelled from a callback
        idle_.wait(g, [&] { return running_ != cookie; });
    }

private:
    void Run() {
        thread_ = std::this_thread::get_id();
        epoll_event events[16];
        for (;;) {
            int n = epoll_wait(epoll_, events, 16, -1);
            if (n < 0) continue;
            for (int i = 0; i < n; ++i) {
                std::uint64_t cookie = events[i].data.u64;
                if (cookie == 0) continue;
                std::function<void()> fn;
                {
                    std::lock_guard<std::mutex> g(lock_);
                    auto it = watches_.find(cookie);
                    if (it == watches_.end()) continue;
                    fn = std::move(it->second);
                    watches_.erase(it);
                    auto f = fds_.find(cookie);
                    if (f != fds_.end()) {
                        epoll_ctl(epoll_, EPOLL_CTL_DEL, f->second, nullptr);
                        fds_.erase(f);
                    }
                    running_ = cookie;
                }
                fn();
                {
                    std::lock_guard<std::mutex> g(lock_);
                    running_ = 0;
                }
                idle_.notify_all();
            }
        }
    }

public:
    // In the child of a fork, which has no watcher thread: its descriptors
    // would share the parent's epoll instance, so they are closed and the
    // object is left to the child's end.
    void CloseInChild() {
        close(epoll_);
        close(wake_);
    }

private:
    int epoll_ = -1;
    int wake_ = -1;
    std::mutex lock_;
    std::condition_variable idle_;
    std::map<std::uint64_t, std::function<void()>> watches_;
    std::map<std::uint64_t, int> fds_;
    std::uint64_t next_ = 0;
    std::uint64_t running_ = 0;
    std::thread::id thread_;
};

// The process's watcher, made on first use; its thread runs until the process
// ends. A child of fork has no thread of its parent's, so it starts with no
// watches and makes a watcher of its own on its first use.
std::atomic<FdWatcher*> g_watcher{nullptr};
std::mutex g_making;

void BeforeFork() { g_making.lock(); }
void AfterForkInParent() { g_making.unlock(); }
void AfterForkInChild() {
    if (FdWatcher* old = g_watcher.exchange(nullptr)) old->CloseInChild();
    g_making.unlock();
}

FdWatcher& Watcher() {
    if (FdWatcher* w = g_watcher.load(std::memory_order_acquire)) return *w;
    std::lock_guard<std::mutex> g(g_making);
    static const bool forks = pthread_atfork(&BeforeFork, &AfterForkInParent, &AfterForkInChild) == 0;
    (void)forks;
    if (FdWatcher* w = g_watcher.load(std::memory_order_acquire)) return *w;
    auto* made = new FdWatcher;
    g_watcher.store(made, std::memory_order_release);
    return *made;
}

}  // namespace

std::uint64_t WatchFd(int fd, std::function<void()> onReadable) { return Watcher().Add(fd, std::move(onReadable)); }

void CancelFdWatch(std::uint64_t cookie) { Watcher().Cancel(cookie); }

}  // namespace pal
