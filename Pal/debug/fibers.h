#pragma once
// Fibers: threads of execution with stacks of their own that the thread
// running them switches between by hand. The crash path runs the dump recorder
// on a fresh fiber when the faulting thread's stack is exhausted.
#include "Pal/base/wintypes.h"

using LPFIBER_START_ROUTINE = void(WINAPI*)(LPVOID parameter);

// Makes the calling thread a fiber and returns it; a thread that already is
// one fails with ERROR_ALREADY_FIBER.
LPVOID ConvertThreadToFiber(LPVOID parameter);
// A new fiber that runs start(parameter) on a stack of its own (the reserve
// size, at least 256 KiB; 0 for 1 MiB) when it is first switched to. When the
// start routine returns, the thread ends.
LPVOID CreateFiberEx(SIZE_T stackCommitSize, SIZE_T stackReserveSize, DWORD flags, LPFIBER_START_ROUTINE start,
                     LPVOID parameter);
LPVOID CreateFiber(SIZE_T stackSize, LPFIBER_START_ROUTINE start, LPVOID parameter);
// Runs `fiber` on the calling thread, which must be a fiber itself; returns
// when some fiber switches back to the caller's fiber.
void SwitchToFiber(LPVOID fiber);
// Ends the fiber state of the calling thread (the fiber that the thread was
// converted into); ERROR_ALREADY_THREAD when it is no fiber.
BOOL ConvertFiberToThread();
// Frees a fiber that is not running.
void DeleteFiber(LPVOID fiber);
// The fiber the calling thread runs, or null; and the parameter it was made with.
LPVOID GetCurrentFiber();
LPVOID GetFiberData();
