#pragma once
// Upper and lower case of UTF-16 text.
//
// The invariant forms map each code unit through two tables built once per
// process from the case pairs of the Basic Multilingual Plane (a pair maps both
// ways; characters whose mapping goes one way only, such as U+0130, U+017F or
// U+03C2, keep their own unit). Surrogate units map to themselves. Compare
// names case-insensitively by lowering both sides with ToLowerInvariantW.
#include <string>

namespace util {

// Builds the case tables unless they are ready. Safe to call from any thread.
void InitCaseTables();

std::u16string ToUpperW(const std::u16string& text);
std::u16string ToLowerInvariantW(const std::u16string& text);

// Each unit through the C library's towlower under the process's current C
// locale: under "C" only A-Z change.
std::u16string ToLowerW(const std::u16string& text);

}  // namespace util
