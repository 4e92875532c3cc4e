#pragma once
// The stacks of the process's threads, internal to the platform layer's
// debugging facilities.
#include <cstddef>
#include <cstdint>

namespace pal::debug::detail {

// The calling thread's stack as the thread library knows it; zero when it was
// not recorded (a thread started before this library was loaded).
struct StackBounds {
    std::uintptr_t low = 0;
    std::uintptr_t high = 0;
    std::size_t guard = 0;
};

// Gives the calling thread an alternate signal stack when it has none.
void EnsureAltStack();
// Records the calling thread's stack bounds (done for every started thread).
void RecordStackBounds();
StackBounds CurrentStackBounds();

}  // namespace pal::debug::detail
