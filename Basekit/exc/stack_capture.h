#pragma once
// The call stack of the throwing thread as text lines, for exceptions that
// carry their stack:
//   Executable base address: 0x...      (then, where they differ, the module
//   Current module base address: 0x...   that holds this code and the image it
//   Image base: 0x...                    is linked into)
//   FnAddrArray: <16 hex digits>,<16 hex digits>,...
#include <cstdint>
#include <string>
#include <vector>

#include "Basekit/runtime/exc_base.h"

namespace exc {

// The module base lines.
std::vector<std::string> capture_module_bases();
// The module base lines and the FnAddrArray line of at most 56 frames, after
// `skip` + 4 innermost frames; a skip of 56 or more captures no frame.
std::vector<std::string> capture_stack(std::uint32_t skip);
// Appends the trace entry "Stack:" and each line of capture_stack(0) as a trace entry.
void add_stack(exc_base_t& e);

}  // namespace exc
