#include "Pal/time/systime.h"

#include <time.h>

#include <atomic>
#include <mutex>

namespace {

// The local calendar of one second, kept per thread: a log stamps every line with
// the local time, and the zone conversion costs more than the rest of the stamp.
// It is made again when the second or the zone (as the last tzset left it) changes.
struct LocalSecond {
    time_t seconds = -1;
    long zone = 0;
    int daylight = 0;
    const char* names[2] = {nullptr, nullptr};
    tm local{};
};

const tm& LocalCalendar(time_t seconds) {
    thread_local LocalSecond cached;
    if (cached.seconds != seconds || cached.zone != ::timezone || cached.daylight != ::daylight ||
        cached.names[0] != ::tzname[0] || cached.names[1] != ::tzname[1]) {
        ::localtime_r(&seconds, &cached.local);
        // localtime_r sets the zone up on its first use: the key is read after it.
        cached.seconds = seconds;
        cached.zone = ::timezone;
        cached.daylight = ::daylight;
        cached.names[0] = ::tzname[0];
        cached.names[1] = ::tzname[1];
    }
    return cached.local;
}

}  // namespace

std::mutex g_localPinLock;
std::optional<SYSTEMTIME> g_localPin;
// Whether a pin is set: the clock's readers take the lock only then.
std::atomic<bool> g_localPinned{false};

void GetLocalTime(LPSYSTEMTIME out) {
    if (!out) return;
    if (g_localPinned.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(g_localPinLock);
        if (g_localPin) {
            *out = *g_localPin;
            return;
        }
    }
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const tm& local = LocalCalendar(now.tv_sec);
    out->wYear = static_cast<WORD>(local.tm_year + 1900);
    out->wMonth = static_cast<WORD>(local.tm_mon + 1);
    out->wDayOfWeek = static_cast<WORD>(local.tm_wday);
    out->wDay = static_cast<WORD>(local.tm_mday);
    out->wHour = static_cast<WORD>(local.tm_hour);
    out->wMinute = static_cast<WORD>(local.tm_min);
    // A leap second shows as 59, as Windows never reports 60.
    out->wSecond = static_cast<WORD>(local.tm_sec > 59 ? 59 : local.tm_sec);
    out->wMilliseconds = static_cast<WORD>(now.tv_nsec / 1000000);
}

ULONGLONG GetTickCount64() {
    // The tick count moves with the system timer, as on Windows; the coarse
    // clock reads it without asking the hardware.
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<ULONGLONG>(now.tv_sec) * 1000u + static_cast<ULONGLONG>(now.tv_nsec / 1000000);
}

DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }

namespace pal::time {

void PinLocalClock(std::optional<SYSTEMTIME> localTime) {
    std::lock_guard<std::mutex> lock(g_localPinLock);
    g_localPin = localTime;
    g_localPinned.store(localTime.has_value(), std::memory_order_release);
}

}  // namespace pal::time
