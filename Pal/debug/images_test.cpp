#include <gtest/gtest.h>
#include <elf.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Pal/debug/images.h"
#include "Pal/debug/memory_reader_test_support.h"

namespace {

using pal::debug::detail::FindModules;
using pal::debug::test::MemoryReader;

constexpr std::uint64_t kBase = 0x400000;
constexpr std::uint64_t kNotesAt = 0x200;

std::vector<std::uint8_t> Note(std::uint32_t nameSize, std::uint32_t descSize, const std::string& nameAndDesc) {
    Elf64_Nhdr nh{nameSize, descSize, NT_GNU_BUILD_ID};
    std::vector<std::uint8_t> bytes(sizeof nh);
    std::memcpy(bytes.data(), &nh, sizeof nh);
    bytes.insert(bytes.end(), nameAndDesc.begin(), nameAndDesc.end());
    return bytes;
}

// An ELF image at kBase with one load segment and one note segment of the notes given.
std::vector<std::uint8_t> Image(const std::vector<std::uint8_t>& notes) {
    std::vector<std::uint8_t> bytes(kNotesAt);
    Elf64_Ehdr eh{};
    std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
    eh.e_ident[EI_CLASS] = ELFCLASS64;
    eh.e_phoff = sizeof eh;
    eh.e_phentsize = sizeof(Elf64_Phdr);
    eh.e_phnum = 2;
    Elf64_Phdr ph[2]{};
    ph[0].p_type = PT_LOAD;
    ph[1].p_type = PT_NOTE;
    ph[1].p_vaddr = kNotesAt;
    ph[1].p_memsz = notes.size();
    std::memcpy(bytes.data(), &eh, sizeof eh);
    std::memcpy(bytes.data() + sizeof eh, ph, sizeof ph);
    bytes.insert(bytes.end(), notes.begin(), notes.end());
    return bytes;
}

TEST(FindModules, ImagesAreNamedByTheirBuildIdAndBadNotesGiveNone) {
    const std::vector<std::uint8_t> good = Note(4, 4, std::string("GNU\0\x01\x02\x03\x04", 8));
    std::vector<std::uint8_t> behindHugeName = Note(0xFFFFFFFD, 0, "");
    behindHugeName.insert(behindHugeName.end(), good.begin(), good.end());
    const struct {
        const char* what;
        std::vector<std::uint8_t> notes;
        std::vector<std::uint8_t> buildId;
    } cases[] = {
        {"a build id", good, {1, 2, 3, 4}},
        // Sizes near 2^32 once wrapped round when padded: the note then
        // seemed to fit and 4 GiB were copied out of it.
        {"a description of 2^32 - 1 bytes", Note(4, 0xFFFFFFFF, std::string("GNU\0\x01\x02\x03\x04", 8)), {}},
        {"a name of 2^32 - 3 bytes", behindHugeName, {}},
        {"a note cut short", Note(4, 8, std::string("GNU\0\x01\x02", 6)), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MemoryReader reader(
            "00400000-00401000 r-xp 00000000 08:01 12 /opt/app/bin/app\n"
            "00401000-00402000 rw-p 00001000 08:01 12 /opt/app/bin/app\n"
            "00500000-00501000 r--p 00000000 08:01 13 /opt/app/data.bin\n"
            "7ffd0000-7ffd1000 rw-p 00000000 00:00 0 [stack]\n");
        reader.AddRegion(kBase, Image(c.notes));
        reader.AddRegion(0x500000, std::vector<std::uint8_t>(64, 0x7F));  // no ELF header
        const auto modules = FindModules(reader);
        ASSERT_EQ(modules.size(), 1u);
        EXPECT_EQ(modules[0].path, "/opt/app/bin/app");
        EXPECT_EQ(modules[0].base, kBase);
        EXPECT_EQ(modules[0].end, 0x402000u);
        EXPECT_EQ(modules[0].buildId, c.buildId);
    }
}

}  // namespace
