#pragma once
// The process's Windows environment.
//
// It starts as the environment of a Windows service host (windir, SystemRoot,
// ProgramData, ALLUSERSPROFILE, ProgramFiles, TEMP ... all on drive C of the
// host root), overlaid by the Linux variables named KORVO_WINENV_<name>, which
// is how a parent or a test hands Windows variables to a process. Names
// compare without regard to case.
#include <string>
#include <vector>

#include "Pal/base/wintypes.h"

// Returns the length without the terminating zero, or the size needed with it
// when the buffer is too small; 0 with ERROR_ENVVAR_NOT_FOUND when not set.
DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size);
// A null value removes the variable.
BOOL SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value);
// Replaces each %name% of a set variable by its value and leaves the others as
// they stand. Returns the size of the result with its terminating zero (also
// when the buffer is too small, in which case nothing is guaranteed in it).
DWORD ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR destination, DWORD size);

namespace pal {

// The current variables as "name=value" texts, for a child process's environment.
std::vector<std::u16string> WindowsEnvironment();

}  // namespace pal
