#pragma once
// Conversions between the system's thread states and the x64 CONTEXT record,
// internal to the platform layer's debugging facilities.
#include <sys/ucontext.h>
#include <sys/user.h>

#include "Pal/debug/exception_filter.h"

namespace pal::debug::detail {

// The registers of a signal's machine context (integer, control, segment and
// the FXSAVE area when the context carries one).
void ContextFromUcontext(const ucontext_t& uc, CONTEXT& context);
// Writes the integer registers, flags, stack and instruction pointer back.
void UcontextFromContext(const CONTEXT& context, ucontext_t& uc);
// The registers of a stopped thread as the tracer reads them.
void ContextFromPtrace(const user_regs_struct& regs, const user_fpregs_struct* fpregs, CONTEXT& context);

}  // namespace pal::debug::detail
