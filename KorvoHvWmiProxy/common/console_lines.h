#pragma once
// The proxy's standard output is shared by the stdio-mode answers and the
// diagnostic listings of cached mode (change reports, VM lists). Each writer
// takes the one lock, so a listing is never written inside an answer and its
// lines are whole.
#include <mutex>
#include <string>
#include <vector>

namespace wmiproxy {

// The lock of the process's standard output.
std::mutex& ConsoleLock() noexcept;
// Writes the lines (UTF-8), each ended by a line feed and a flush, under the lock.
void WriteConsoleLines(const std::vector<std::string>& lines);

}  // namespace wmiproxy
