#pragma once
// File mappings backed by the paging file, and the 64-bit interlocked
// compare-and-swap used on words that live in them.
//
// A named mapping is visible to every process of the host under its name, as
// events and semaphores are (one namespace for all kinds); creating an existing
// name opens that mapping (its size stays) and sets the last error to
// ERROR_ALREADY_EXISTS. A mapping without a name is private to the process.
// Views stay valid after the mapping's handle is closed, until
// UnmapViewOfFile; the memory of a new mapping is zero-filled.
#include "Pal/base/wintypes.h"
#include "minwinbase.h"
#include "winnt.h"

constexpr DWORD PAGE_READONLY = 0x02;
constexpr DWORD PAGE_READWRITE = 0x04;

constexpr DWORD FILE_MAP_WRITE = 0x0002;
constexpr DWORD FILE_MAP_READ = 0x0004;
constexpr DWORD FILE_MAP_ALL_ACCESS = 0x000F001F;

// Only INVALID_HANDLE_VALUE (the paging file) is accepted as `file`, and only
// PAGE_READWRITE as protection; a size of 0 fails with ERROR_INVALID_PARAMETER.
HANDLE CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES attributes, DWORD protect, DWORD maximumSizeHigh,
                          DWORD maximumSizeLow, LPCWSTR name);
HANDLE CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES attributes, DWORD protect, DWORD maximumSizeHigh,
                          DWORD maximumSizeLow, LPCSTR name);
HANDLE OpenFileMappingW(DWORD desiredAccess, BOOL inheritHandle, LPCWSTR name);
HANDLE OpenFileMappingA(DWORD desiredAccess, BOOL inheritHandle, LPCSTR name);

// Maps the mapping from `offset` (a multiple of 65536) for `bytes` bytes (0: to
// its end). Every view of one mapping shares the same memory.
LPVOID MapViewOfFile(HANDLE mapping, DWORD desiredAccess, DWORD offsetHigh, DWORD offsetLow, SIZE_T bytes);
// Fails with ERROR_INVALID_ADDRESS for an address that MapViewOfFile did not return.
BOOL UnmapViewOfFile(LPCVOID baseAddress);

constexpr DWORD MEM_COMMIT = 0x00001000;
constexpr DWORD MEM_RESERVE = 0x00002000;
constexpr DWORD MEM_RELEASE = 0x00008000;
constexpr DWORD MEM_RESET = 0x00080000;

// Private memory of the process in whole pages, zero-filled, whose pages take
// memory only once they are written. Two forms are offered:
// - a new region: address null, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE;
// - MEM_RESET of a range of a region: its content no longer matters and its
//   pages are given back at once; they stay usable and read as zeros (Windows:
//   as zeros or as before) until written again. The range grows to whole pages.
// Anything else fails with ERROR_INVALID_PARAMETER; a range outside the regions
// with ERROR_INVALID_ADDRESS; no memory with ERROR_NOT_ENOUGH_MEMORY.
LPVOID VirtualAlloc(LPVOID address, SIZE_T size, DWORD allocationType, DWORD protect);
// Only MEM_RELEASE of a whole region: the address VirtualAlloc returned, size 0.
BOOL VirtualFree(LPVOID address, SIZE_T size, DWORD freeType);

// The content of the whole pages inside [address, address + size) no longer
// matters: their memory is given back at once, and they stay usable (reading
// as zeros here, as anything on Windows) until written again. Any committed
// private memory (a stack, a heap block's pages) may be given. Returns the
// Win32 code, leaving the last error alone: ERROR_INVALID_PARAMETER for a
// null address, a size of 0 or a range that wraps, ERROR_INVALID_ADDRESS for
// a range that holds unmapped pages.
DWORD DiscardVirtualMemory(PVOID address, SIZE_T size);

constexpr DWORD HEAP_NO_SERIALIZE = 0x00000001;

// The heap of the process, which the C and C++ allocators share: a pseudo
// handle that needs no closing.
HANDLE GetProcessHeap();
// Gives the pages of the heap's free blocks back to the system (after a burst
// of work whose memory was freed, the process shrinks again); the blocks stay
// usable. Returns the bytes the heap still keeps free, an upper bound of its
// largest free block: 0 with ERROR_SUCCESS when it keeps none. Flags other than
// HEAP_NO_SERIALIZE fail with ERROR_INVALID_PARAMETER, a handle other than
// GetProcessHeap()'s with ERROR_INVALID_HANDLE.
SIZE_T HeapCompact(HANDLE heap, DWORD flags);

// Atomically: when *destination equals comparand, it becomes exchange. Returns
// the value *destination had. A full barrier.
inline LONGLONG InterlockedCompareExchange64(LONGLONG volatile* destination, LONGLONG exchange, LONGLONG comparand) {
    __atomic_compare_exchange_n(destination, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
