#include "Pal/debug/fibers.h"

#include <pthread.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdint>

#include "Pal/base/lasterror.h"
#include "Pal/base/winerror.h"

#if defined(__SANITIZE_ADDRESS__)
#define KORVO_ASAN_FIBERS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORVO_ASAN_FIBERS 1
#endif
#endif
#ifdef KORVO_ASAN_FIBERS
#include <sanitizer/common_interface_defs.h>
#endif

#if defined(__SANITIZE_THREAD__)
#define KORVO_TSAN_FIBERS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KORVO_TSAN_FIBERS 1
#endif
#endif
#ifdef KORVO_TSAN_FIBERS
#include <sanitizer/tsan_interface.h>
#endif

namespace {

struct Fiber {
    ucontext_t context;
    LPVOID parameter = nullptr;
    LPFIBER_START_ROUTINE start = nullptr;
    void* mapping = nullptr;  // null for a fiber made from a thread
    std::size_t mappingSize = 0;
    // The stack as the address sanitizer is told about it.
    const void* stackBottom = nullptr;
    std::size_t stackSize = 0;
    void* fakeStack = nullptr;
    void* tsanFiber = nullptr;  // the thread sanitizer's record of it
};

thread_local Fiber* t_current = nullptr;
thread_local Fiber* t_converted = nullptr;
thread_local Fiber* t_previous = nullptr;

void FinishSwitch(Fiber* arrived) {
#ifdef KORVO_ASAN_FIBERS
    const void* bottom = nullptr;
    std::size_t size = 0;
    __sanitizer_finish_switch_fiber(arrived->fakeStack, &bottom, &size);
    if (t_previous && !t_previous->mapping) {
        t_previous->stackBottom = bottom;
        t_previous->stackSize = size;
    }
#else
    (void)arrived;
#endif
}

void FiberMain(unsigned high, unsigned low) {
    auto* fiber = reinterpret_cast<Fiber*>((static_cast<std::uintptr_t>(high) << 32) | low);
    FinishSwitch(fiber);
    fiber->start(fiber->parameter);
    // A fiber whose routine returns ends its thread.
    pthread_exit(nullptr);
}

}  // namespace

LPVOID ConvertThreadToFiber(LPVOID parameter) {
    if (t_current) {
        return pal::Fail(ERROR_ALREADY_FIBER, nullptr);
    }
    auto* fiber = new Fiber;
    fiber->parameter = parameter;
#ifdef KORVO_TSAN_FIBERS
    fiber->tsanFiber = __tsan_get_current_fiber();
#endif
    t_current = t_converted = fiber;
    return fiber;
}

LPVOID CreateFiberEx(SIZE_T, SIZE_T stackReserveSize, DWORD, LPFIBER_START_ROUTINE start, LPVOID parameter) {
    if (!start) {
        return pal::Fail(ERROR_INVALID_PARAMETER, nullptr);
    }
    std::size_t size = stackReserveSize == 0 ? 1024 * 1024 : stackReserveSize;
    if (size < 256 * 1024) size = 256 * 1024;
    const std::size_t page = static_cast<std::size_t>(getpagesize());
    size = (size + page - 1) / page * page;
    void* mapping = mmap(nullptr, size + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED) {
        return pal::Fail(ERROR_NOT_ENOUGH_MEMORY, nullptr);
    }
    mprotect(mapping, page, PROT_NONE);  // guard page
    auto* fiber = new Fiber;
    fiber->parameter = parameter;
    fiber->start = start;
    fiber->mapping = mapping;
    fiber->mappingSize = size + page;
    fiber->stackBottom = static_cast<char*>(mapping) + page;
    fiber->stackSize = size;
#ifdef KORVO_TSAN_FIBERS
    fiber->tsanFiber = __tsan_create_fiber(0);
#endif
    getcontext(&fiber->context);
    fiber->context.uc_stack.ss_sp = static_cast<char*>(mapping) + page;
    fiber->context.uc_stack.ss_size = size;
    fiber->context.uc_link = nullptr;
    const auto self = reinterpret_cast<std::uintptr_t>(fiber);
    makecontext(&fiber->context, reinterpret_cast<void (*)()>(&FiberMain), 2, static_cast<unsigned>(self >> 32),
                static_cast<unsigned>(self & 0xFFFFFFFFu));
    return fiber;
}

LPVOID CreateFiber(SIZE_T stackSize, LPFIBER_START_ROUTINE start, LPVOID parameter) {
    return CreateFiberEx(0, stackSize, 0, start, parameter);
}

void SwitchToFiber(LPVOID target) {
    auto* to = static_cast<Fiber*>(target);
    Fiber* from = t_current;
    if (!to || !from || to == from) return;
#ifdef KORVO_ASAN_FIBERS
    __sanitizer_start_switch_fiber(&from->fakeStack, to->stackBottom, to->stackSize);
#endif
    t_previous = from;
    t_current = to;
#ifdef KORVO_TSAN_FIBERS
    __tsan_switch_to_fiber(to->tsanFiber, 0);
#endif
    swapcontext(&from->context, &to->context);
    FinishSwitch(from);
}

BOOL ConvertFiberToThread() {
    if (!t_converted) {
        return pal::Fail(ERROR_ALREADY_THREAD);
    }
    delete t_converted;
    t_converted = nullptr;
    t_current = nullptr;
    return TRUE;
}

void DeleteFiber(LPVOID target) {
    auto* fiber = static_cast<Fiber*>(target);
    if (!fiber || fiber == t_current) return;
    if (fiber == t_converted) t_converted = nullptr;
#ifdef KORVO_TSAN_FIBERS
    if (fiber->mapping && fiber->tsanFiber) __tsan_destroy_fiber(fiber->tsanFiber);
#endif
    if (fiber->mapping) munmap(fiber->mapping, fiber->mappingSize);
    delete fiber;
}

LPVOID GetCurrentFiber() { return t_current; }

LPVOID GetFiberData() { return t_current ? t_current->parameter : nullptr; }
