// Processor, memory and display facts of the machine.
#include <sched.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "Pal/base/handles.h"
#include "Pal/base/lasterror.h"
#include "Pal/base/winerror.h"
#include "Pal/process/processhandles.h"
#include "Pal/sysinfo/hostfacts.h"
#include "Pal/sysinfo/internal.h"
#include "Pal/sysinfo/psapi.h"
#include "Pal/sysinfo/sysinfoapi.h"

namespace {

// The user address range of a 64-bit Windows process.
constexpr ULONG_PTR kMinimumAddress = 0x10000;
constexpr ULONG_PTR kMaximumAddress = 0x7FFFFFFEFFFF;

// A "key: value" field of a /proc text, as a number (0 when missing).
unsigned long long ProcField(const char* file, const std::string& key) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, key.size(), key) != 0 || line.size() <= key.size() || line[key.size()] != ':') continue;
        unsigned long long v = 0;
        std::istringstream(line.substr(key.size() + 1)) >> v;
        return v;
    }
    return 0;
}

void FillSystemInfo(LPSYSTEM_INFO info) {
    if (!info) return;
    pal::sysinfo::detail::LinkExports();
    std::memset(info, 0, sizeof(*info));
    const pal::sysinfo::WindowsFacts facts = pal::sysinfo::HostWindows();
    info->wProcessorArchitecture = facts.architecture;
    info->dwPageSize = static_cast<DWORD>(::sysconf(_SC_PAGESIZE));
    info->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(kMinimumAddress);
    info->lpMaximumApplicationAddress = reinterpret_cast<LPVOID>(kMaximumAddress);
    info->dwAllocationGranularity = 65536;

    cpu_set_t set;
    CPU_ZERO(&set);
    DWORD_PTR mask = 0;
    DWORD count = 0;
    if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
        for (int cpu = 0; cpu < CPU_SETSIZE && count < 64; ++cpu) {
            if (!CPU_ISSET(cpu, &set)) continue;
            mask |= DWORD_PTR{1} << count;  // processors numbered densely, as one processor group
            ++count;
        }
    }
    if (count == 0) {
        count = 1;
        mask = 1;
    }
    info->dwActiveProcessorMask = mask;
    info->dwNumberOfProcessors = count;

    switch (facts.architecture) {
        case PROCESSOR_ARCHITECTURE_AMD64: info->dwProcessorType = PROCESSOR_AMD_X8664; break;
        case PROCESSOR_ARCHITECTURE_INTEL: info->dwProcessorType = PROCESSOR_INTEL_PENTIUM; break;
        case PROCESSOR_ARCHITECTURE_IA64: info->dwProcessorType = PROCESSOR_INTEL_IA64; break;
        default: info->dwProcessorType = 0; break;
    }
    const unsigned long long family = ProcField("/proc/cpuinfo", "cpu family\t");
    const unsigned long long model = ProcField("/proc/cpuinfo", "model\t\t");
    const unsigned long long stepping = ProcField("/proc/cpuinfo", "stepping\t");
    info->wProcessorLevel = static_cast<WORD>(family);
    info->wProcessorRevision = static_cast<WORD>(((model & 0xFF) << 8) | (stepping & 0xFF));
}

}  // namespace

void GetSystemInfo(LPSYSTEM_INFO info) { FillSystemInfo(info); }

void GetNativeSystemInfo(LPSYSTEM_INFO info) { FillSystemInfo(info); }

BOOL GlobalMemoryStatusEx(LPMEMORYSTATUSEX buffer) {
    if (!buffer || buffer->dwLength != sizeof(MEMORYSTATUSEX)) {
        return pal::Fail(ERROR_INVALID_PARAMETER);
    }
    pal::sysinfo::detail::LinkExports();
    struct sysinfo si {};
    if (::sysinfo(&si) != 0) {
        return pal::Fail(ERROR_NOT_SUPPORTED);
    }
    const DWORDLONG unit = si.mem_unit ? si.mem_unit : 1;
    const DWORDLONG total = static_cast<DWORDLONG>(si.totalram) * unit;
    DWORDLONG avail = ProcField("/proc/meminfo", "MemAvailable") * 1024;
    if (avail == 0 || avail > total) avail = static_cast<DWORDLONG>(si.freeram) * unit;
    const DWORDLONG swapTotal = static_cast<DWORDLONG>(si.totalswap) * unit;
    const DWORDLONG swapFree = static_cast<DWORDLONG>(si.freeswap) * unit;
    const DWORDLONG totalVirtual = kMaximumAddress - kMinimumAddress + 1;
    const DWORDLONG usedVirtual = ProcField("/proc/self/status", "VmSize") * 1024;

    buffer->dwMemoryLoad = total ? static_cast<DWORD>(100 - (avail * 100) / total) : 0;
    buffer->ullTotalPhys = total;
    buffer->ullAvailPhys = avail;
    buffer->ullTotalPageFile = total + swapTotal;
    buffer->ullAvailPageFile = avail + swapFree;
    buffer->ullTotalVirtual = totalVirtual;
    buffer->ullAvailVirtual = usedVirtual < totalVirtual ? totalVirtual - usedVirtual : 0;
    buffer->ullAvailExtendedVirtual = 0;
    return TRUE;
}

BOOL GetProcessMemoryInfo(HANDLE process, PPROCESS_MEMORY_COUNTERS counters, DWORD cb) {
    const DWORD pid = pal::ProcessIdOfHandle(process);
    if (pid == 0) return pal::Fail(ERROR_INVALID_HANDLE);
    if (pid != static_cast<DWORD>(::getpid())) {
        return pal::Fail(ERROR_ACCESS_DENIED);
    }
    if (!counters || cb < sizeof(PROCESS_MEMORY_COUNTERS)) {
        return pal::Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    const SIZE_T rss = ProcField("/proc/self/status", "VmRSS") * 1024;
    const SIZE_T peakRss = ProcField("/proc/self/status", "VmHWM") * 1024;
    const SIZE_T priv = (ProcField("/proc/self/status", "VmData") + ProcField("/proc/self/status", "VmStk")) * 1024;
    unsigned long long faults = 0;
    {
        // Fields 10 (minor faults) and 12 (major faults) of /proc/self/stat, after the command name.
        std::ifstream in("/proc/self/stat");
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto close = all.rfind(')');
        if (close != std::string::npos) {
            std::istringstream rest(all.substr(close + 2));
            std::string field;
            unsigned long long minflt = 0, majflt = 0;
            for (int i = 3; rest >> field; ++i) {
                if (i == 10) minflt = std::stoull(field);
                if (i == 12) {
                    majflt = std::stoull(field);
                    break;
                }
            }
            faults = minflt + majflt;
        }
    }
    const DWORD size = cb >= sizeof(PROCESS_MEMORY_COUNTERS_EX) ? sizeof(PROCESS_MEMORY_COUNTERS_EX)
                                                                : sizeof(PROCESS_MEMORY_COUNTERS);
    PROCESS_MEMORY_COUNTERS_EX c{};
    c.cb = size;
    c.PageFaultCount = static_cast<DWORD>(faults);
    c.WorkingSetSize = rss;
    c.PeakWorkingSetSize = peakRss > rss ? peakRss : rss;
    c.PagefileUsage = priv;
    c.PeakPagefileUsage = priv;
    c.PrivateUsage = priv;
    std::memcpy(counters, &c, size);
    return TRUE;
}

int GetSystemMetrics(int index) {
    if (index == SM_SERVERR2) return pal::sysinfo::HostWindows().serverR2;
    return 0;
}
