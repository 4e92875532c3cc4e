#pragma once
// Text of a duration: "[Dd ]HH:MM:SS.mmm".
#include <chrono>
#include <string>

namespace util {

// Whole days (only when at least one) then hours, minutes, seconds and
// milliseconds, zero-filled; sub-millisecond parts are cut off. A negative
// duration is written as "-" and the text of its magnitude.
std::string DurationToText(std::chrono::nanoseconds duration);

}  // namespace util
