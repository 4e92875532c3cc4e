#pragma once
// For test programs that run GSSAPI exchanges: the NTLM mechanism library
// keeps allocations it never frees (digests it fetches per credential). Its
// frames are found only by the slow unwinder, since the libraries below it
// keep no frame pointers. Include in one file of the test program.

extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0:malloc_context_size=40"; }
extern "C" const char* __lsan_default_suppressions() { return "leak:gssntlmssp.so\n"; }
