#include "Pal/threads/processthreads.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace {
thread_local DWORD t_threadId = 0;
}

DWORD GetCurrentThreadId() {
    if (t_threadId == 0) t_threadId = static_cast<DWORD>(::syscall(SYS_gettid));
    return t_threadId;
}

DWORD GetCurrentProcessId() { return static_cast<DWORD>(::getpid()); }
