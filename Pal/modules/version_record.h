#pragma once
// The version record that every program of the system carries in its ELF
// section ".korvo_version", compiled from the project's version (see
// cmake/Korvo.cmake), and that the version resource functions turn into the
// Windows version resource of the file.
//
// Layout, little-endian: the header below, then pairs of UTF-8 texts (a name
// and its value, each ending with a zero byte) up to an empty name.
#include <cstddef>
#include <cstdint>

namespace pal::modules {

constexpr char kVersionSectionName[] = ".korvo_version";
constexpr std::uint32_t kVersionRecordSignature = 0x3152564B;  // "KVR1"
// The largest section the reader accepts.
constexpr std::size_t kMaxVersionRecordSize = 64 * 1024;

struct version_record_header_t {
    std::uint32_t signature;    // kVersionRecordSignature
    std::uint32_t size;         // the whole record's size in bytes
    std::uint32_t translation;  // language in the high word, code page in the low word (0x040904B0)
    std::uint32_t fixed[13];    // VS_FIXEDFILEINFO
};
static_assert(sizeof(version_record_header_t) == 64);

template <std::size_t N>
struct version_record_t {
    version_record_header_t header;
    char strings[N];
};

}  // namespace pal::modules
