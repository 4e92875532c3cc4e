/*
 * Translates register sets between Linux and the Windows x64 CONTEXT. Signal contexts go both
 * ways, through ContextFromUcontext and UcontextFromContext; ptrace register sets are only read.
 * Both readers clear the record first and set CONTEXT_FLOATING_POINT only when floating-point
 * state was supplied, so ContextFlags tells which parts hold real values.
 */
#include "Pal/debug/context_linux.h"

#include <cstring>

namespace pal::debug::detail {

void ContextFromUcontext(const ucontext_t& uc, CONTEXT& c) {
    std::memset(&c, 0, sizeof c);
    const greg_t* g = uc.uc_mcontext.gregs;
    c.ContextFlags = CONTEXT_CONTROL | CONTEXT_INTEGER | CONTEXT_SEGMENTS;
    c.Rax = static_cast<DWORD64>(g[REG_RAX]);
    c.Rcx = static_cast<DWORD64>(g[REG_RCX]);
    c.Rdx = static_cast<DWORD64>(g[REG_RDX]);
    c.Rbx = static_cast<DWORD64>(g[REG_RBX]);
    c.Rsp = static_cast<DWORD64>(g[REG_RSP]);
    c.Rbp = static_cast<DWORD64>(g[REG_RBP]);
    c.Rsi = static_cast<DWORD64>(g[REG_RSI]);
    c.Rdi = static_cast<DWORD64>(g[REG_RDI]);
    c.R8 = static_cast<DWORD64>(g[REG_R8]);
    c.R9 = static_cast<DWORD64>(g[REG_R9]);
    c.R10 = static_cast<DWORD64>(g[REG_R10]);
    c.R11 = static_cast<DWORD64>(g[REG_R11]);
    c.R12 = static_cast<DWORD64>(g[REG_R12]);
    c.R13 = static_cast<DWORD64>(g[REG_R13]);
    c.R14 = static_cast<DWORD64>(g[REG_R14]);
    c.R15 = static_cast<DWORD64>(g[REG_R15]);
    c.Rip = static_cast<DWORD64>(g[REG_RIP]);
    c.EFlags = static_cast<DWORD>(g[REG_EFL]);
    // cs, gs and fs share one word: cs in the low 16 bits.
    const auto segments = static_cast<std::uint64_t>(g[REG_CSGSFS]);
    c.SegCs = static_cast<WORD>(segments & 0xFFFF);
    // With a word of 0x0000000200010033, cs is 0x33, gs is 1 and fs is 2.
    c.SegGs = static_cast<WORD>((segments >> 16) & 0xFFFF);
    c.SegFs = static_cast<WORD>((segments >> 32) & 0xFFFF);
    // The stack segment is filled with a constant, and ds and es with zero, rather than read from
    // the context.
    c.SegSs = 0x2B;
    c.SegDs = c.SegEs = 0;
    // The kernel leaves this pointer null when the frame has no floating-point state; the save
    // area then stays zeroed and its flag unset.
    if (uc.uc_mcontext.fpregs) {
        static_assert(sizeof(*uc.uc_mcontext.fpregs) >= sizeof(XMM_SAVE_AREA32) - 96);
        // Copies the smaller of the two sizes, so neither structure is overrun; any tail not
        // covered stays zero from the memset.
        std::memcpy(
            &c.FltSave, uc.uc_mcontext.fpregs,
            sizeof(*uc.uc_mcontext.fpregs) < sizeof c.FltSave ? sizeof(*uc.uc_mcontext.fpregs) : sizeof c.FltSave);
        // CONTEXT holds MXCSR twice, so the separate field is kept equal to the one in the save
        // area.
        c.MxCsr = c.FltSave.MxCsr;
        c.ContextFlags |= CONTEXT_FLOATING_POINT;
    }
}

// Does not look at ContextFlags: each register below is overwritten, so the record must be
// completely filled, best by ContextFromUcontext, or zeros reach the thread. Changes to segment or
// floating-point registers in the record have no effect here.
void UcontextFromContext(const CONTEXT& c, ucontext_t& uc) {
    greg_t* g = uc.uc_mcontext.gregs;
    g[REG_RAX] = static_cast<greg_t>(c.Rax);
    g[REG_RCX] = static_cast<greg_t>(c.Rcx);
    g[REG_RDX] = static_cast<greg_t>(c.Rdx);
    g[REG_RBX] = static_cast<greg_t>(c.Rbx);
    g[REG_RSP] = static_cast<greg_t>(c.Rsp);
    g[REG_RBP] = static_cast<greg_t>(c.Rbp);
    g[REG_RSI] = static_cast<greg_t>(c.Rsi);
    g[REG_RDI] = static_cast<greg_t>(c.Rdi);
    g[REG_R8] = static_cast<greg_t>(c.R8);
    g[REG_R9] = static_cast<greg_t>(c.R9);
    g[REG_R10] = static_cast<greg_t>(c.R10);
    g[REG_R11] = static_cast<greg_t>(c.R11);
    g[REG_R12] = static_cast<greg_t>(c.R12);
    g[REG_R13] = static_cast<greg_t>(c.R13);
    g[REG_R14] = static_cast<greg_t>(c.R14);
    g[REG_R15] = static_cast<greg_t>(c.R15);
    g[REG_RIP] = static_cast<greg_t>(c.Rip);
    g[REG_EFL] = static_cast<greg_t>(c.EFlags);
}

void ContextFromPtrace(const user_regs_struct& r, const user_fpregs_struct* fp, CONTEXT& c) {
    std::memset(&c, 0, sizeof c);
    c.ContextFlags = CONTEXT_CONTROL | CONTEXT_INTEGER | CONTEXT_SEGMENTS;
    c.Rax = r.rax;
    c.Rcx = r.rcx;
    c.Rdx = r.rdx;
    c.Rbx = r.rbx;
    c.Rsp = r.rsp;
    c.Rbp = r.rbp;
    c.Rsi = r.rsi;
    c.Rdi = r.rdi;
    c.R8 = r.r8;
    c.R9 = r.r9;
    c.R10 = r.r10;
    c.R11 = r.r11;
    c.R12 = r.r12;
    c.R13 = r.r13;
    c.R14 = r.r14;
    c.R15 = r.r15;
    c.Rip = r.rip;
    c.EFlags = static_cast<DWORD>(r.eflags);
    c.SegCs = static_cast<WORD>(r.cs);
    c.SegDs = static_cast<WORD>(r.ds);
    c.SegEs = static_cast<WORD>(r.es);
    c.SegFs = static_cast<WORD>(r.fs);
    c.SegGs = static_cast<WORD>(r.gs);
    c.SegSs = static_cast<WORD>(r.ss);
    if (fp) {
        // The two layouts must have the same size, because the copy below fills the whole save
        // area from the ptrace structure.
        static_assert(sizeof(user_fpregs_struct) == sizeof(XMM_SAVE_AREA32));
        std::memcpy(&c.FltSave, fp, sizeof c.FltSave);
        c.MxCsr = c.FltSave.MxCsr;
        c.ContextFlags |= CONTEXT_FLOATING_POINT;
    }
}

}  // namespace pal::debug::detail
