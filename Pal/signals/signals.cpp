#include "Pal/signals/signals.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

namespace pal::signals {
namespace {

// Lives until the process ends: the signal thread and the handlers use it to the last moment.
struct Relay {
    int readFd = -1;
    int writeFd = -1;
    std::mutex lock;
    std::map<int, std::function<void(int)>> watchers;
    bool threadStarted = false;
};

Relay& TheRelay() {
    static Relay* relay = [] {
        auto* r = new Relay;
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
        ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
        r->readFd = fds[0];
        r->writeFd = fds[1];
        return r;
    }();
    return *relay;
}

int g_writeFd = -1;  // read by the signal handler, set before any handler is installed

extern "C" void OnSignal(int signo) {
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signo);
    // A full pipe drops the signal, as a pending signal of the same kind is dropped.
    [[maybe_unused]] const ssize_t n = ::write(g_writeFd, &byte, 1);
    errno = saved;
}

void SignalThread(Relay* relay) {
    for (;;) {
        unsigned char byte = 0;
        const ssize_t n = ::read(relay->readFd, &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n != 1) return;
        std::function<void(int)> fn;
        {
            std::lock_guard<std::mutex> guard(relay->lock);
            const auto it = relay->watchers.find(byte);
            if (it != relay->watchers.end()) fn = it->second;
        }
        if (fn) fn(byte);
    }
}

void SetAction(int signo, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = handler == SIG_DFL ? 0 : SA_RESTART;
    ::sigaction(signo, &action, nullptr);
}

}  // namespace

void Watch(int signo, std::function<void(int)> fn) {
    Relay& relay = TheRelay();
    std::lock_guard<std::mutex> guard(relay.lock);
    if (!fn) {
        relay.watchers.erase(signo);
        SetAction(signo, SIG_DFL);
        return;
    }
    relay.watchers[signo] = std::move(fn);
    if (!relay.threadStarted) {
        relay.threadStarted = true;
        g_writeFd = relay.writeFd;
        std::thread(SignalThread, &relay).detach();
    }
    SetAction(signo, OnSignal);
    // The signal may be blocked in the calling thread; the others still take it.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signo);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

bool IsWatched(int signo) {
    Relay& relay = TheRelay();
    std::lock_guard<std::mutex> guard(relay.lock);
    return relay.watchers.count(signo) != 0;
}

void RunDefaultAction(int signo) {
    {
        Relay& relay = TheRelay();
        std::lock_guard<std::mutex> guard(relay.lock);
        relay.watchers.erase(signo);
    }
    SetAction(signo, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signo);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(signo);
    // A signal whose default action is to be ignored (or that does not end the process).
    ::_exit(128 + signo);
}

}  // namespace pal::signals
