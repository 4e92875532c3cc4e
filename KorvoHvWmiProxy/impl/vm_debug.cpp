// Failures, hangs and crashes of the proxy on request.
#include <atomic>

#include "KorvoHvWmiProxy/impl/vm_handler.h"
#include "KorvoHvWmiProxy/impl/vm_methods.h"

namespace wmiproxy::methods {

using namespace handler;

namespace {

constexpr DWORD kOneDayMs = 86'400'000;

std::atomic<debug_sleep_t> g_debugSleep{nullptr};

// An access violation, which the process's crash handler records as a dump
// before the process ends.
__attribute__((noinline, no_sanitize("undefined"))) void WriteThrough(volatile int* p) { *p = 1; }

volatile int* NullTarget() {
    static int* volatile target = nullptr;
    return target;
}

}  // namespace

void CHvWmiVmMethods::HviDebugProduceException(const input_t& in, output_t&, context_ptr) {
    const std::int32_t point = in.GetInt("Point");
    Guarded(HVI_HERE, "Trace test message.", [&] {
        switch (point) {
            case 6: TARN_THROW("Debug.Exception: Exception generated at <point: 6>");
            case 666:
                Log("Debug: Deadlock simulation started. Thread sleeped for 1 day.");
                if (debug_sleep_t sleep = g_debugSleep.load())
                    sleep(kOneDayMs);
                else
                    Sleep(kOneDayMs);
                break;
            case 667:
                Log("Debug: WmiProxy self destruction started.");
                WriteThrough(NullTarget());
                break;
            default: break;
        }
    });
}

void SetDebugSleep(debug_sleep_t sleep) noexcept { g_debugSleep.store(sleep); }

}  // namespace wmiproxy::methods
