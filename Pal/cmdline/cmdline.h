#pragma once
// The process's command line and its splitting into arguments.
//
// The command line of a process of this host is its arguments joined as
// Windows programs quote them (JoinCommandLine), so that CommandLineToArgvW
// gives the arguments back as the process received them.
#include <string>
#include <vector>

#include "Pal/base/wintypes.h"

// The command line of the process, the same text for its whole life.
LPWSTR GetCommandLineW();
LPSTR GetCommandLineA();

// Splits a command line as Windows programs do:
// - the first argument (the program) ends at the first blank or tab, or, when
//   it starts with a quote, at the next quote; no other character is special;
// - in the others, blanks and tabs outside quotes separate arguments; a quote
//   starts or ends a quoted part, and two quotes in a quoted part give one;
//   2n backslashes before a quote give n backslashes and the quote keeps its
//   meaning, 2n+1 give n backslashes and a literal quote; other backslashes
//   stand for themselves;
// - an empty command line gives the program's path as the only argument.
// The array and its texts are one block from LocalAlloc, freed by LocalFree.
// A null argument count fails with ERROR_INVALID_PARAMETER.
LPWSTR* CommandLineToArgvW(LPCWSTR cmdLine, int* numArgs);

namespace pal::cmdline {

// The arguments as CommandLineToArgvW splits the text (the program path for an empty text).
std::vector<std::u16string> Split(std::u16string_view commandLine);

// A command line that Split turns back into `args` (the first one is the
// program: quoted when it holds a blank or tab, and it cannot hold quotes).
std::u16string JoinCommandLine(const std::vector<std::u16string>& args);

}  // namespace pal::cmdline
