#pragma once
// Reading and writing version records in ELF images (internal to the
// platform layer, and for tests that need files with and without versions).
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Pal/base/wintypes.h"

namespace pal::modules {

// What a version record holds.
struct VersionResource {
    std::uint32_t translation = 0x040904B0;
    std::uint32_t fixed[13] = {};
    std::vector<std::pair<std::string, std::string>> strings;  // UTF-8 names and values, in order
};

// The fixed part of a version a.b.c.d with the usual signature and flags.
VersionResource MakeVersionResource(WORD a, WORD b, WORD c, WORD d, DWORD fileType = 1 /* VFT_APP */);

// Reads `n` bytes at `offset` into `out`; false when the file is shorter.
using ReadAt = std::function<bool(std::uint64_t offset, std::size_t n, void* out)>;

enum class ImageStatus { Ok, NotAnImage, NoVersion };

// Finds the version section of an ELF image and decodes its record.
ImageStatus ReadVersionRecord(const ReadAt& read, std::uint64_t fileSize, VersionResource& out);
ImageStatus ReadVersionRecord(std::string_view image, VersionResource& out);

// The record's bytes, and the Windows version resource made from a record
// (empty when its texts are too long for the layout's 16-bit lengths).
std::string EncodeVersionRecord(const VersionResource& resource);
bool DecodeVersionRecord(std::string_view bytes, VersionResource& out);
std::vector<BYTE> BuildVersionBlock(const VersionResource& resource);

// VerQueryValueW over a block of known size.
bool QueryVersionBlock(const BYTE* block, std::size_t size, std::u16string_view subBlock, const void** value,
                       UINT* length);

// A minimal ELF image: with `resource` it carries the version section, without
// it only an unrelated section. Written to a path of this host (Linux path).
bool WriteImage(const std::string& linuxPath, const VersionResource* resource);
std::string MakeImage(const VersionResource* resource);

}  // namespace pal::modules
