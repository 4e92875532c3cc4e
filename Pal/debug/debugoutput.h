#pragma once
// Debugger output. The host has no debugger attached to its processes; text
// passed here is appended to the host's debugger log (pal::DebugOutputPath),
// where a developer can follow it with tail -f. Each call's text is appended
// whole, also when several processes write at once.
#include <string>

#include "Pal/base/wintypes.h"

void OutputDebugStringA(LPCSTR outputString);
void OutputDebugStringW(LPCWSTR outputString);

namespace pal {
// pal::hostroot::DebugOutput() of the current host root.
std::string DebugOutputPath();
}  // namespace pal
