/*
 * Defines UTF-16 views on string literals, usable in constant expressions and sharing one
 * definition across all sources that include them. Most names start with "Microsoft:Hyper-V:",
 * while the legacy controllers and the passed-through disk are spelled without that prefix. A
 * std::u16string has to be built explicitly from a view before it goes to a function that takes
 * one, such as GetDefaultDevice().
 */
#pragma once
// The ResourceSubType names under which the Hyper-V WMI provider knows virtual
// devices. Device settings are compared against them exactly, and default
// settings are picked by them.
#include <string_view>

namespace wmiproxy::ResourceSubTypeNames {

inline constexpr std::u16string_view kSyntheticDisketteDrive = u"Microsoft:Hyper-V:Synthetic Diskette Drive";
inline constexpr std::u16string_view kSyntheticScsiController = u"Microsoft:Hyper-V:Synthetic SCSI Controller";
inline constexpr std::u16string_view kEmulatedIdeController = u"Microsoft:Hyper-V:Emulated IDE Controller";
// Names the drive; the medium placed in it is kVirtualHardDisk, a separate settings object.
inline constexpr std::u16string_view kSyntheticDiskDrive = u"Microsoft:Hyper-V:Synthetic Disk Drive";
// Optical drives have four names, physical or synthetic and DVD or CD. A check for an optical
// drive of whatever kind has to list them all.
inline constexpr std::u16string_view kPhysicalDvdDrive = u"Microsoft:Hyper-V:Physical DVD Drive";
inline constexpr std::u16string_view kSyntheticDvdDrive = u"Microsoft:Hyper-V:Synthetic DVD Drive";
inline constexpr std::u16string_view kPhysicalCdDrive = u"Microsoft:Hyper-V:Physical CD Drive";
inline constexpr std::u16string_view kSyntheticCdDrive = u"Microsoft:Hyper-V:Synthetic CD Drive";
inline constexpr std::u16string_view kSyntheticEthernetPort = u"Microsoft:Hyper-V:Synthetic Ethernet Port";
inline constexpr std::u16string_view kEmulatedEthernetPort = u"Microsoft:Hyper-V:Emulated Ethernet Port";
inline constexpr std::u16string_view kVirtualCdDvdDisk = u"Microsoft:Hyper-V:Virtual CD/DVD Disk";
inline constexpr std::u16string_view kIsoImage = u"Microsoft:Hyper-V:ISO Image";
inline constexpr std::u16string_view kVirtualHardDisk = u"Microsoft:Hyper-V:Virtual Hard Disk";
inline constexpr std::u16string_view kVirtualDvdDisk = u"Microsoft:Hyper-V:Virtual DVD Disk";
inline constexpr std::u16string_view kVirtualFloppyDisk = u"Microsoft:Hyper-V:Virtual Floppy Disk";
inline constexpr std::u16string_view kEthernetConnection = u"Microsoft:Hyper-V:Ethernet Connection";
inline constexpr std::u16string_view kPersistentMemoryController = u"Microsoft:Hyper-V:Persistent Memory Controller";
// The legacy namespace's controllers.
inline constexpr std::u16string_view kLegacyEmulatedIdeController = u"Microsoft Emulated IDE Controller";
// Has a blank where kSyntheticScsiController has ":Hyper-V:", so an exact comparison with one
// never matches the other.
inline constexpr std::u16string_view kLegacySyntheticScsiController = u"Microsoft Synthetic SCSI Controller";
// A host disk passed through to a machine.
inline constexpr std::u16string_view kPhysicalDiskDrive = u"Physical Disk Drive";

}  // namespace wmiproxy::ResourceSubTypeNames
