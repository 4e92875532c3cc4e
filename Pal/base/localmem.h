#pragma once
// Local heap blocks, as handed out by system calls that allocate for their caller
// (FormatMessageW with FORMAT_MESSAGE_ALLOCATE_BUFFER and others).
#include "Pal/base/wintypes.h"

using HLOCAL = void*;

constexpr UINT LMEM_FIXED = 0x0000;
constexpr UINT LMEM_ZEROINIT = 0x0040;
constexpr UINT LPTR = LMEM_FIXED | LMEM_ZEROINIT;

// Only fixed blocks: the handle is the block's address.
HLOCAL LocalAlloc(UINT flags, SIZE_T bytes);
// Returns null on success, the block itself on failure.
HLOCAL LocalFree(HLOCAL mem);
