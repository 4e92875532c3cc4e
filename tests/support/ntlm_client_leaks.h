#pragma once
// For test programs that take the initiating (client) side of NTLM exchanges
// in their own process: the NTLM mechanism library, with libcrypto below it,
// keeps allocations it never frees, about 8 KiB for every handshake it takes
// part in. This hides that growth from the leak checker. The accepting side
// needs none: its steps run in the SSPI's accept helper, a process of its
// own. The frames are found only by the slow unwinder, since the libraries
// below keep no frame pointers. Include in one file of the test program.

extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0:malloc_context_size=40"; }
extern "C" const char* __lsan_default_suppressions() { return "leak:gssntlmssp.so\n"; }
