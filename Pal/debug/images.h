#pragma once
// The program files and shared objects mapped into a process, for the module
// list of its minidump: found in its memory map, each checked for an ELF
// header at its base and named by the GNU build id of its notes. The headers
// and notes are read from the process's memory, which may hold anything (a
// crashed process, a file mapped over an image): no value read is trusted.
// Internal to the platform layer's debugging facilities.
#include <cstdint>
#include <string>
#include <vector>

#include "Pal/debug/process_reader.h"

namespace pal::debug::detail {

struct Module {
    std::uint64_t base = 0;
    std::uint64_t end = 0;
    std::string path;
    std::vector<std::uint8_t> buildId;  // empty when the image has none that can be read
};

// The images among the process's mappings, in the order of the map.
std::vector<Module> FindModules(ProcessReader& reader);

}  // namespace pal::debug::detail
