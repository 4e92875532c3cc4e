#pragma once
// Two volume routines that the local and the cluster volume lists share: the
// size and free space of a volume, and the path through which it is reached.
// Their warnings go to the section "cli", unless `quiet`.
#include <cstdint>
#include <string>

namespace win::volume {

struct size_and_free_space {
    std::uint64_t size = 0;        // total bytes
    std::uint64_t free_space = 0;  // bytes free for the calling account
};

// GetDiskFreeSpaceExW of the volume text; both 0 when it fails, with the
// warning "Failed to get size and free space for volume '<volume>' (win
// errcode: <8 hex digits>)".
size_and_free_space GetSizeAndFreeSpace(const std::u16string& volume, bool quiet);

// The first of the volume's mount paths in the order of their UTF-16 code
// units (so "C:\Mounts\Data\" before "D:\"), with its final "\"; the volume
// text itself when it has none, or when they cannot be read (then with the
// warning "Failed to get mount points for volume '<volume>' (win errcode: <8
// hex digits>)").
std::u16string GetMountPoint(const std::u16string& volume, bool quiet);

}  // namespace win::volume
