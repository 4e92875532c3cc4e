#pragma once
// For test programs that run GSSAPI exchanges: the NTLM mechanism library,
// with libcrypto below it, keeps allocations it never frees, about 8 KiB for
// every NTLM handshake it takes part in (accepted or refused). This hides
// that growth per handshake from the leak checker; it is the library's, and
// a process that accepts NTLM logons grows by it. The frames are found only
// by the slow unwinder, since the libraries below keep no frame pointers.
// Include in one file of the test program.

extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0:malloc_context_size=40"; }
extern "C" const char* __lsan_default_suppressions() { return "leak:gssntlmssp.so\n"; }
