#pragma once
// Names of numbered log files and of aged log archives (UTF-8 paths).
#include <cstdint>
#include <string>

namespace logging::receiver {

// The log file name tried when `path` is locked: "_" and the number before a
// ".log" ending (any case, kept as written); a path with another extension
// gets "_", the number and ".log" appended; a path ending in "." loses the dot.
std::string numbered_log_name(const std::string& path, const std::string& number);

}  // namespace logging::receiver

namespace win::fs {

// Aged file n of `path`: n = 0 is the path itself; with an `extension`
// ending, the number goes before it ("a.log.gz" -> "a.3.log.gz"); otherwise
// ".n" is appended (after a final "." only the number).
std::string MakeAgedFileName(const std::string& path, const std::string& extension, std::uint32_t n);

}  // namespace win::fs
