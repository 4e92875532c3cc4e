// Every thread of the process gets an alternate signal stack at its start, so
// that a thread whose own stack is exhausted can still handle the fault. The
// thread starts of the whole program (std::thread, boost, the run-time
// library's own) pass through pthread_create, which this file takes over and
// forwards to the system's.
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "Pal/debug/thread_stack.h"

namespace pal::debug::detail {
namespace {

constexpr std::size_t kAltStackSize = 64 * 1024;

pthread_key_t g_altStackKey;
pthread_once_t g_altStackKeyOnce = PTHREAD_ONCE_INIT;

thread_local StackBounds t_bounds;

void ReleaseAltStack(void* mapping) {
    stack_t disable{};
    disable.ss_flags = SS_DISABLE;
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == static_cast<char*>(mapping) + getpagesize())
        sigaltstack(&disable, nullptr);
    munmap(mapping, kAltStackSize + static_cast<std::size_t>(getpagesize()));
}

void CreateKey() { pthread_key_create(&g_altStackKey, &ReleaseAltStack); }

}  // namespace

void EnsureAltStack() {
    stack_t current{};
    if (sigaltstack(nullptr, &current) != 0) return;
    if (!(current.ss_flags & SS_DISABLE)) return;  // the thread has one (perhaps from a sanitizer)
    const std::size_t page = static_cast<std::size_t>(getpagesize());
    void* mapping = mmap(nullptr, kAltStackSize + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                         -1, 0);
    if (mapping == MAP_FAILED) return;
    mprotect(mapping, page, PROT_NONE);  // a guard page below it
    stack_t stack{};
    stack.ss_sp = static_cast<char*>(mapping) + page;
    stack.ss_size = kAltStackSize;
    if (sigaltstack(&stack, nullptr) != 0) {
        munmap(mapping, kAltStackSize + page);
        return;
    }
    pthread_once(&g_altStackKeyOnce, &CreateKey);
    pthread_setspecific(g_altStackKey, mapping);
}

void RecordStackBounds() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    void* address = nullptr;
    std::size_t size = 0, guard = 0;
    if (pthread_attr_getstack(&attr, &address, &size) == 0) {
        pthread_attr_getguardsize(&attr, &guard);
        t_bounds.low = reinterpret_cast<std::uintptr_t>(address);
        t_bounds.high = t_bounds.low + size;
        t_bounds.guard = guard;
    }
    pthread_attr_destroy(&attr);
}

StackBounds CurrentStackBounds() { return t_bounds; }

}  // namespace pal::debug::detail

extern "C" int __interceptor_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)
    __attribute__((weak));

namespace {

using CreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

struct StartRecord {
    void* (*routine)(void*);
    void* argument;
};

void* ThreadStart(void* p) {
    StartRecord record = *static_cast<StartRecord*>(p);
    std::free(p);
    pal::debug::detail::EnsureAltStack();
    pal::debug::detail::RecordStackBounds();
    return record.routine(record.argument);
}

// The thread start this one stands in front of: a sanitizer's, when the
// program runs under one (its run-time may be linked into the program, where
// this definition takes the place of its own), else the system's.
CreateFn SystemCreate() {
    static std::atomic<CreateFn> fn{nullptr};
    CreateFn f = fn.load(std::memory_order_acquire);
    if (!f) {
        if (&__interceptor_pthread_create)
            f = &__interceptor_pthread_create;
        else
            f = reinterpret_cast<CreateFn>(dlsym(RTLD_NEXT, "pthread_create"));
        fn.store(f, std::memory_order_release);
    }
    return f;
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*), void* argument) {
    CreateFn create = SystemCreate();
    if (!create) return EAGAIN;
    auto* record = static_cast<StartRecord*>(std::malloc(sizeof(StartRecord)));
    if (!record) return create(thread, attr, routine, argument);
    record->routine = routine;
    record->argument = argument;
    const int rc = create(thread, attr, &ThreadStart, record);
    if (rc != 0) std::free(record);
    return rc;
}
