#pragma once
// State transitions of events and semaphores on their wait words, shared by
// objects in process memory and named objects in shared memory.
//
// Event word: bit 0 is the state; the upper bits count the transitions to
// signalled, so that a waiter sees a set that was undone before it ran.
// Semaphore word: the count.
#include <cstdint>

#include "Pal/base/wintypes.h"
#include "Pal/sync/waitable.h"

namespace pal::cells {

void EventSet(const WaitWord& w);
void EventReset(const WaitWord& w);
bool EventIsSet(const WaitWord& w);
bool EventTryAcquire(const WaitWord& w, bool manualReset, std::uint32_t observed);

// ERROR_SUCCESS, or ERROR_TOO_MANY_POSTS when count + release would pass the maximum.
DWORD SemaphoreRelease(const WaitWord& w, LONG release, LONG maximum, LONG* previous);
bool SemaphoreTryAcquire(const WaitWord& w);
void SemaphoreUnacquire(const WaitWord& w, LONG maximum);

}  // namespace pal::cells
