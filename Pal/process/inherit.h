#pragma once
// Handle inheritance between processes of this host.
//
// A parent that starts a child with inherited handles passes, for each
// inheritable process handle, the handle value, the process id, a pidfd and
// the access rights. The pidfds reach the child as open descriptors; the list
// travels over a socket whose descriptor the child finds in the environment
// variable KORVO_INHERITED_HANDLES_FD. The parent writes the list only after it
// has allowed the child to trace it (when the child receives a handle to the
// parent), so the child can rely on that permission from its first
// instruction on. The child's platform layer reads the list before the
// program's entry and enters the handles under the same values.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Pal/base/wintypes.h"

namespace pal::process {

// The environment variable with the descriptor of the list.
inline constexpr const char* kInheritVariable = "KORVO_INHERITED_HANDLES_FD";

// One inherited process handle.
struct InheritedHandle {
    std::uintptr_t value = 0;  // the handle's value, the same in the child
    DWORD pid = 0;
    int pidfd = -1;  // the descriptor's number in the child
    DWORD access = 0;
    bool operator==(const InheritedHandle&) const = default;
};

// The list's text: per handle a line "value pid pidfd access" in decimal.
std::string FormatInheritedHandles(const std::vector<InheritedHandle>& handles);
// Reads the list. Reading stops at the first line that is not four decimal
// numbers as written above (no sign, no leading zero), each within its
// field's range (value and pid not 0, pidfd not negative), ended by a line
// feed; the handles before it are kept.
std::vector<InheritedHandle> ParseInheritedHandles(std::string_view text);

// Enters an inherited process handle (called while the list is read).
void AdoptInheritedProcess(HANDLE value, DWORD pid, int pidfd, DWORD access);

// Reads the list handed over by the parent, when there is one. Runs once, from
// a static initialiser of this library; later calls do nothing. The variable
// must name a socket, which is read up to 1 MiB; an entry whose descriptor is
// no pidfd of its process is left out.
void AdoptInheritedHandles();

}  // namespace pal::process
