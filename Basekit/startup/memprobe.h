#pragma once
// The memory probe around a procedure call: the working set at its start and
// how much it grew by its end.
#include <cstdint>
#include <string>

namespace debug {

// True when the process can measure its working set (GetProcessMemoryInfo
// of kernel32.dll or psapi.dll); resolved once per process.
bool LoadMemoryProbe();

// The process-wide switch of the probes; off, and nothing turns it on.
bool IsMemoryProbeSwitchOn() noexcept;

class CMemoryLeakProbe {
public:
    // Measures at once unless disabled.
    CMemoryLeakProbe(std::string name, bool disabled);
    // Unless disabled, writes "[debug.memprobe] <name>: <start>, <growth>" on "cli".
    ~CMemoryLeakProbe();
    CMemoryLeakProbe(const CMemoryLeakProbe&) = delete;
    CMemoryLeakProbe& operator=(const CMemoryLeakProbe&) = delete;

private:
    std::string name_;
    std::uint64_t start_ = 0;
    bool disabled_;
};

namespace testing {
// Forgets the resolved function, as a new process would start.
void ResetMemoryProbe();
}  // namespace testing

}  // namespace debug
