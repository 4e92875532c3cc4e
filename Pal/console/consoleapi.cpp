/*
 * Turns POSIX signals into console control events. The first call of SetConsoleCtrlHandler that
 * succeeds has OnSignal watch the four signals; from then on OnSignal maps each signal to an
 * event, offers it to the handlers and, if need be, runs the signal's default action. The handler
 * list and the flags are one object for the whole process, used under its mutex by the registering
 * threads and by OnSignal.
 */
#include "Pal/console/consoleapi.h"

#include <signal.h>

#include <mutex>
#include <vector>

#include "Pal/base/lasterror.h"
#include "Pal/base/winerror.h"
#include "Pal/signals/signals.h"

namespace {

struct Handlers {
    std::mutex lock;
    std::vector<PHANDLER_ROUTINE> list;  // in the order of registration
    bool ignoreCtrlC = false;
    bool watching = false;
};

Handlers& TheHandlers() {
    // Read by the signal thread to the end of the process.
    static Handlers* handlers = new Handlers;
    return *handlers;
}

DWORD EventOf(int signo) {
    switch (signo) {
        case SIGQUIT: return CTRL_BREAK_EVENT;
        case SIGHUP: return CTRL_CLOSE_EVENT;
        default: return CTRL_C_EVENT;
    }
}

void OnSignal(int signo) {
    Handlers& h = TheHandlers();
    const DWORD event = EventOf(signo);
    std::vector<PHANDLER_ROUTINE> list;
    bool ignore = false;
    {
        // The state is copied so that the handlers run without the lock; one that calls
        // SetConsoleCtrlHandler would otherwise wait for a mutex its own thread holds.
        std::lock_guard<std::mutex> guard(h.lock);
        list = h.list;
        ignore = h.ignoreCtrlC;
    }
    if (event == CTRL_C_EVENT && ignore) return;
    bool handled = false;
    for (auto it = list.rbegin(); it != list.rend() && !handled; ++it) handled = (*it)(event) != FALSE;
    if (!handled || event == CTRL_CLOSE_EVENT) pal::signals::RunDefaultAction(signo);
}

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGQUIT, SIGHUP};

}  // namespace

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add) {
    Handlers& h = TheHandlers();
    bool startWatching = false;
    {
        std::lock_guard<std::mutex> guard(h.lock);
        if (!handler) {
            h.ignoreCtrlC = add != FALSE;
        } else if (add) {
            h.list.push_back(handler);
        } else {
            auto it = h.list.end();
            // Keeps the last match, so the newest registration of a handler added twice is the one
            // removed.
            for (auto i = h.list.begin(); i != h.list.end(); ++i)
                if (*i == handler) it = i;
            if (it == h.list.end()) return pal::Fail(ERROR_INVALID_PARAMETER);
            h.list.erase(it);
        }
        // Only one caller finds `watching` false, so Watch is called once for each signal.
        startWatching = !h.watching;
        h.watching = true;
    }
    if (startWatching)
        for (int signo : kSignals) pal::signals::Watch(signo, OnSignal);
    return TRUE;
}
