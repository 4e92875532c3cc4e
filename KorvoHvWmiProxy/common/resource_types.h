#pragma once
// The ResourceType numbers of the resource allocation settings by which the
// Hyper-V WMI providers tell a machine's devices apart, one table for each
// namespace. The two namespaces share most numbers and differ in the drives and
// their media.
#include <cstdint>

namespace wmiproxy {

// root\virtualization\v2.
namespace ResourceTypes {
inline constexpr std::uint16_t kIdeController = 5;
inline constexpr std::uint16_t kScsiController = 6;
inline constexpr std::uint16_t kEthernetAdapter = 10;
inline constexpr std::uint16_t kFloppyDrive = 14;
inline constexpr std::uint16_t kDvdDrive = 16;
inline constexpr std::uint16_t kDiskDrive = 17;
// A medium in a drive: a virtual hard disk, an ISO or a floppy image (the
// storage allocation settings).
inline constexpr std::uint16_t kLogicalDisk = 31;
inline constexpr std::uint16_t kPersistentMemoryController = 32771;
}  // namespace ResourceTypes

// root\virtualization, the legacy namespace.
namespace LegacyResourceTypes {
inline constexpr std::uint16_t kIdeController = 5;
inline constexpr std::uint16_t kScsiController = 6;
inline constexpr std::uint16_t kEthernetAdapter = 10;
inline constexpr std::uint16_t kFloppyDrive = 14;
inline constexpr std::uint16_t kDvdDrive = 16;
// A medium in a drive: a virtual hard disk, an ISO or a floppy image.
inline constexpr std::uint16_t kImage = 21;
inline constexpr std::uint16_t kDiskDrive = 22;
}  // namespace LegacyResourceTypes

}  // namespace wmiproxy
