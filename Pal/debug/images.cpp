#include "Pal/debug/images.h"

#include <elf.h>

#include <algorithm>
#include <cstring>

namespace pal::debug::detail {
namespace {

std::size_t Padded(std::uint32_t size) { return (static_cast<std::size_t>(size) + 3) & ~std::size_t{3}; }

}  // namespace

std::vector<Module> FindModules(ProcessReader& reader) {
    std::vector<Module> modules;
    for (const auto& m : reader.Maps()) {
        if (m.path.empty() || m.path[0] != '/') continue;
        if (m.offset == 0) {
            if (!modules.empty() && modules.back().path == m.path && modules.back().end == m.start) {
                modules.back().end = m.end;
                continue;
            }
            Module mod;
            mod.base = m.start;
            mod.end = m.end;
            mod.path = m.path;
            modules.push_back(std::move(mod));
        } else if (!modules.empty() && modules.back().path == m.path) {
            modules.back().end = std::max(modules.back().end, m.end);
        }
    }
    // Only program files and shared objects: an ELF image at the base.
    std::vector<Module> images;
    for (auto& mod : modules) {
        Elf64_Ehdr eh{};
        if (reader.Read(mod.base, &eh, sizeof eh) != sizeof eh) continue;
        if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) continue;
        // The GNU build id from the note segments.
        std::vector<Elf64_Phdr> ph(std::min<std::size_t>(eh.e_phnum, 64));
        if (eh.e_phentsize == sizeof(Elf64_Phdr) &&
            reader.Read(mod.base + eh.e_phoff, ph.data(), ph.size() * sizeof(Elf64_Phdr)) ==
                ph.size() * sizeof(Elf64_Phdr)) {
            std::uint64_t bias = mod.base;
            for (const auto& p : ph)
                if (p.p_type == PT_LOAD && p.p_offset == 0) {
                    bias = mod.base - p.p_vaddr;
                    break;
                }
            for (const auto& p : ph) {
                if (p.p_type != PT_NOTE || p.p_memsz == 0 || p.p_memsz > 64 * 1024) continue;
                std::vector<std::uint8_t> notes(p.p_memsz);
                if (reader.Read(bias + p.p_vaddr, notes.data(), notes.size()) != notes.size()) continue;
                std::size_t at = 0;
                while (at + sizeof(Elf64_Nhdr) <= notes.size()) {
                    Elf64_Nhdr nh;
                    std::memcpy(&nh, notes.data() + at, sizeof nh);
                    // The sizes are padded to four bytes in 64 bits: a size near 2^32
                    // must not wrap round to a small one.
                    const std::size_t name = at + sizeof nh;
                    const std::size_t desc = name + Padded(nh.n_namesz);
                    const std::size_t next = desc + Padded(nh.n_descsz);
                    if (next > notes.size()) break;
                    if (nh.n_type == NT_GNU_BUILD_ID && nh.n_namesz == 4 &&
                        std::memcmp(notes.data() + name, "GNU", 4) == 0)
                        mod.buildId.assign(notes.begin() + static_cast<std::ptrdiff_t>(desc),
                                           notes.begin() + static_cast<std::ptrdiff_t>(desc + nh.n_descsz));
                    at = next;
                }
            }
        }
        images.push_back(std::move(mod));
    }
    return images;
}

}  // namespace pal::debug::detail
