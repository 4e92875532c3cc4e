#pragma once
// Naming, numbering and clean-up of the crash dumps in the dump folder.
#include <string>

namespace crash {

// The largest number of dumps of a prefix that may be in the folder before a
// new one is written; at most one fewer remain.
constexpr std::size_t kMaxDumps = 20;

// Creates the folder when missing, deletes the oldest dumps (by last-write
// time) named prefix + "_crash_" + anything + extension until fewer than
// kMaxDumps remain, and returns folder\prefix_crash_<n>.<extension> for the
// lowest free n from 0 to 9999 (names compared without regard to case).
// Every dump found counts, also when two have the same time stamp, so an
// existing dump is never chosen. Throws with the entry "Cannot define the name
// of the next crash dump. Dumps folder: [%1]." appended.
std::u16string NextDumpName(const std::u16string& prefix, const std::u16string& folder,
                            const std::u16string& extension);

}  // namespace crash
