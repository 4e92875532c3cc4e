#pragma once
// The backtrace lines of the crash path.
#include <windows.h>

namespace crash {

// Writes "Printing backtrace", the exception's code and address (when there
// is an exception record), the base addresses of the executable and of the
// module holding this code (when it differs), and up to 16 return addresses,
// innermost first, as information lines on the default log section.
void PrintBacktrace(EXCEPTION_POINTERS* exceptionPointers);

}  // namespace crash
