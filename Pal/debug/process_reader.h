#pragma once
// Reading a process for its minidump: its memory map, its threads with their
// contexts and its memory. Internal to the platform layer's debugging
// facilities.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Pal/base/wintypes.h"
#include "Pal/debug/exception_filter.h"

namespace pal::debug::detail {

struct Mapping {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    bool read = false, write = false, execute = false, shared = false;
    std::uint64_t offset = 0;
    std::string path;  // empty for anonymous memory; "[stack]" and the like for the kernel's
};

// The lines of /proc/<pid>/maps; malformed lines are skipped.
std::vector<Mapping> ParseMaps(const std::string& text);

struct ThreadState {
    DWORD id = 0;
    bool hasContext = false;
    CONTEXT context{};
};

class ProcessReader {
public:
    virtual ~ProcessReader() = default;

    // Stops (or catches) the threads and reads the memory map. 0 or the Win32 error.
    virtual DWORD Open() = 0;
    // Reads up to `size` bytes at `address`; returns how many could be read
    // from the start of the range.
    virtual std::size_t Read(std::uint64_t address, void* buffer, std::size_t size) = 0;
    // Lets the threads go on; also done by the destructor.
    virtual void Close() = 0;

    DWORD Pid() const { return pid_; }
    const std::string& MapsText() const { return mapsText_; }
    const std::vector<Mapping>& Maps() const { return maps_; }
    const std::vector<ThreadState>& Threads() const { return threads_; }

protected:
    explicit ProcessReader(DWORD pid) : pid_(pid) {}
    // Reads /proc/<pid>/maps into MapsText and Maps; 0 or the Win32 error.
    DWORD LoadMaps();

    DWORD pid_;
    std::string mapsText_;
    std::vector<Mapping> maps_;
    std::vector<ThreadState> threads_;
};

// The reader for the process `pid`: the calling process itself, whose other
// threads report their contexts through a signal, or another process that is
// traced while it is read.
std::unique_ptr<ProcessReader> CreateProcessReader(DWORD pid);

// The thread ids of a process (/proc/<pid>/task).
std::vector<DWORD> ListThreads(DWORD pid);

}  // namespace pal::debug::detail
