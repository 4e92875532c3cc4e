#pragma once
// The process's signals as events of the platform layer: the facilities that
// stand for Windows notifications (console control events, the service
// control manager's stop) watch a signal and get it on the process's signal
// thread, where any code may run, instead of in a signal handler.
#include <functional>

namespace pal::signals {

// From now on every arrival of `signo` runs `fn` (with the signal number) on
// the signal thread, one signal after the other, instead of the signal's
// default action. A later call for the same signal replaces the function; a
// null function gives the signal its default action back.
void Watch(int signo, std::function<void(int)> fn);

// Whether `signo` is being watched.
bool IsWatched(int signo);

// Runs the default action of `signo` for this process (for a terminating
// signal: the process ends by it), as if nobody watched it.
[[noreturn]] void RunDefaultAction(int signo);

}  // namespace pal::signals
