#pragma once
// Structured exceptions as a process meets them: the exception record, the
// processor context (the x64 layout) and the process's unhandled-exception
// filter.
//
// The faults of the processor arrive as signals and become exceptions:
// SIGSEGV is STATUS_ACCESS_VIOLATION (STATUS_STACK_OVERFLOW when the address
// lies at the end of the thread's stack), SIGBUS STATUS_IN_PAGE_ERROR
// (EXCEPTION_DATATYPE_MISALIGNMENT for a misaligned access), SIGILL
// STATUS_ILLEGAL_INSTRUCTION (STATUS_PRIVILEGED_INSTRUCTION), SIGFPE the
// integer or floating-point status of its cause, and SIGABRT (abort)
// STATUS_FATAL_APP_EXIT. std::terminate raises the C++ exception code
// 0xE06D7363 when an exception is in flight, else STATUS_FATAL_APP_EXIT.
//
// Every thread that the program starts gets an alternate signal stack at its
// start (this library takes over pthread_create for that), and the thread
// that sets the filter first gets one then, so that a thread whose stack is
// exhausted still reaches the filter. The filter itself
// runs on a stack of its own of this process (one fault is handled at a time;
// a second faulting thread waits), on the faulting thread, while the other
// threads keep running. Its result decides:
// - EXCEPTION_CONTINUE_EXECUTION: the thread goes on with the context record
//   (its integer registers, flags, stack pointer and instruction pointer);
// - EXCEPTION_EXECUTE_HANDLER or EXCEPTION_CONTINUE_SEARCH: the process ends
//   through the signal (its parent sees the matching exit code, see
//   Pal/process/processhandles.h).
// A fault inside the filter ends the process at once.
#include "Pal/base/wintypes.h"

constexpr DWORD EXCEPTION_MAXIMUM_PARAMETERS = 15;
constexpr DWORD EXCEPTION_NONCONTINUABLE = 0x1;

constexpr LONG EXCEPTION_EXECUTE_HANDLER = 1;
constexpr LONG EXCEPTION_CONTINUE_SEARCH = 0;
constexpr LONG EXCEPTION_CONTINUE_EXECUTION = -1;

constexpr DWORD STATUS_ACCESS_VIOLATION = 0xC0000005;
constexpr DWORD STATUS_IN_PAGE_ERROR = 0xC0000006;
constexpr DWORD STATUS_ILLEGAL_INSTRUCTION = 0xC000001D;
constexpr DWORD STATUS_FLOAT_DENORMAL_OPERAND = 0xC000008D;
constexpr DWORD STATUS_FLOAT_DIVIDE_BY_ZERO = 0xC000008E;
constexpr DWORD STATUS_FLOAT_INEXACT_RESULT = 0xC000008F;
constexpr DWORD STATUS_FLOAT_INVALID_OPERATION = 0xC0000090;
constexpr DWORD STATUS_FLOAT_OVERFLOW = 0xC0000091;
constexpr DWORD STATUS_FLOAT_STACK_CHECK = 0xC0000092;
constexpr DWORD STATUS_FLOAT_UNDERFLOW = 0xC0000093;
constexpr DWORD STATUS_INTEGER_DIVIDE_BY_ZERO = 0xC0000094;
constexpr DWORD STATUS_INTEGER_OVERFLOW = 0xC0000095;
constexpr DWORD STATUS_PRIVILEGED_INSTRUCTION = 0xC0000096;
constexpr DWORD STATUS_STACK_OVERFLOW = 0xC00000FD;
constexpr DWORD STATUS_FATAL_APP_EXIT = 0x40000015;
constexpr DWORD STATUS_DATATYPE_MISALIGNMENT = 0x80000002;
constexpr DWORD EXCEPTION_ACCESS_VIOLATION = STATUS_ACCESS_VIOLATION;
constexpr DWORD EXCEPTION_STACK_OVERFLOW = STATUS_STACK_OVERFLOW;
constexpr DWORD EXCEPTION_DATATYPE_MISALIGNMENT = STATUS_DATATYPE_MISALIGNMENT;
// The code of a C++ exception that no handler caught.
constexpr DWORD EXCEPTION_CPP_UNHANDLED = 0xE06D7363;

struct EXCEPTION_RECORD {
    DWORD ExceptionCode;
    DWORD ExceptionFlags;
    EXCEPTION_RECORD* ExceptionRecord;
    PVOID ExceptionAddress;
    DWORD NumberParameters;
    ULONG_PTR ExceptionInformation[EXCEPTION_MAXIMUM_PARAMETERS];
};
using PEXCEPTION_RECORD = EXCEPTION_RECORD*;
static_assert(sizeof(EXCEPTION_RECORD) == 152);

struct alignas(16) M128A {
    ULONGLONG Low;
    LONGLONG High;
};

// The FXSAVE area.
struct alignas(16) XMM_SAVE_AREA32 {
    WORD ControlWord;
    WORD StatusWord;
    BYTE TagWord;
    BYTE Reserved1;
    WORD ErrorOpcode;
    DWORD ErrorOffset;
    WORD ErrorSelector;
    WORD Reserved2;
    DWORD DataOffset;
    WORD DataSelector;
    WORD Reserved3;
    DWORD MxCsr;
    DWORD MxCsr_Mask;
    M128A FloatRegisters[8];
    M128A XmmRegisters[16];
    BYTE Reserved4[96];
};
static_assert(sizeof(XMM_SAVE_AREA32) == 512);

constexpr DWORD CONTEXT_AMD64 = 0x00100000;
constexpr DWORD CONTEXT_CONTROL = CONTEXT_AMD64 | 0x1;
constexpr DWORD CONTEXT_INTEGER = CONTEXT_AMD64 | 0x2;
constexpr DWORD CONTEXT_SEGMENTS = CONTEXT_AMD64 | 0x4;
constexpr DWORD CONTEXT_FLOATING_POINT = CONTEXT_AMD64 | 0x8;
constexpr DWORD CONTEXT_DEBUG_REGISTERS = CONTEXT_AMD64 | 0x10;
constexpr DWORD CONTEXT_FULL = CONTEXT_CONTROL | CONTEXT_INTEGER | CONTEXT_FLOATING_POINT;
constexpr DWORD CONTEXT_ALL = CONTEXT_FULL | CONTEXT_SEGMENTS | CONTEXT_DEBUG_REGISTERS;

struct alignas(16) CONTEXT {
    DWORD64 P1Home, P2Home, P3Home, P4Home, P5Home, P6Home;
    DWORD ContextFlags;
    DWORD MxCsr;
    WORD SegCs, SegDs, SegEs, SegFs, SegGs, SegSs;
    DWORD EFlags;
    DWORD64 Dr0, Dr1, Dr2, Dr3, Dr6, Dr7;
    DWORD64 Rax, Rcx, Rdx, Rbx, Rsp, Rbp, Rsi, Rdi;
    DWORD64 R8, R9, R10, R11, R12, R13, R14, R15;
    DWORD64 Rip;
    XMM_SAVE_AREA32 FltSave;
    M128A VectorRegister[26];
    DWORD64 VectorControl;
    DWORD64 DebugControl;
    DWORD64 LastBranchToRip;
    DWORD64 LastBranchFromRip;
    DWORD64 LastExceptionToRip;
    DWORD64 LastExceptionFromRip;
};
using PCONTEXT = CONTEXT*;
static_assert(sizeof(CONTEXT) == 1232);

struct EXCEPTION_POINTERS {
    PEXCEPTION_RECORD ExceptionRecord;
    PCONTEXT ContextRecord;
};
using PEXCEPTION_POINTERS = EXCEPTION_POINTERS*;
using LPEXCEPTION_POINTERS = EXCEPTION_POINTERS*;

using LPTOP_LEVEL_EXCEPTION_FILTER = LONG(WINAPI*)(EXCEPTION_POINTERS* exceptionInfo);
using PTOP_LEVEL_EXCEPTION_FILTER = LPTOP_LEVEL_EXCEPTION_FILTER;

// Sets the process's filter and returns the previous one (null at first).
// A null filter lets unhandled exceptions end the process at once.
LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter);

// The calling thread's context at the call (its instruction pointer lies in
// this function).
void RtlCaptureContext(PCONTEXT context);

// Error modes; they only keep the value here, as there are no error dialogs.
constexpr UINT SEM_FAILCRITICALERRORS = 0x0001;
constexpr UINT SEM_NOGPFAULTERRORBOX = 0x0002;
constexpr UINT SEM_NOALIGNMENTFAULTEXCEPT = 0x0004;
constexpr UINT SEM_NOOPENFILEERRORBOX = 0x8000;
UINT SetErrorMode(UINT mode);
UINT GetErrorMode();

namespace pal::debug {

// Gives the calling thread its alternate signal stack when it has none (the
// threads this process starts get one at their start).
void EnsureAlternateSignalStack();

}  // namespace pal::debug
