#pragma once
// Futex waits on one or several 32-bit words, with an absolute deadline on the
// monotonic clock. Internal to the platform layer.
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>

namespace pal::futex {

using Deadline = std::optional<std::int64_t>;  // monotonic nanoseconds; empty means none

std::int64_t MonotonicNow();
// Deadline `milliseconds` from now; INFINITE (0xFFFFFFFF) gives none.
Deadline DeadlineAfter(std::uint32_t milliseconds);

struct Entry {
    std::atomic<std::uint32_t>* word;
    std::uint32_t expected;
    bool shared;
};

enum class Result { Woken, Changed, TimedOut };

// Sleeps while *word == expected, until woken or the deadline.
Result Wait(std::atomic<std::uint32_t>* word, std::uint32_t expected, bool shared, const Deadline& deadline);
// Sleeps while every word equals its expected value, until one is woken or the deadline.
Result WaitAny(std::span<const Entry> entries, const Deadline& deadline);
void WakeAll(std::atomic<std::uint32_t>* word, bool shared);

}  // namespace pal::futex
