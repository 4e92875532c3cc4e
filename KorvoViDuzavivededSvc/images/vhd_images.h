#pragma once
// Virtual hard disk image files through the image management service of WMI
// (Msvm_ImageManagementService): creating dynamic and fixed images in the
// legacy namespace "Root\Virtualization", and reading an image's information
// there, its setting data and its state in "Root\Virtualization\V2".
//
//   impl::vhd::CreateDynamicVhd(u"D:\\VMs\\a.vhd", 1ull << 30);
//   const std::u16string settings = impl::vhd::QueryVhdSettingData(u"D:\\VMs\\a.vhd");
//
// Every call makes its own connection and objects; nothing is kept between
// calls. A method that starts a job is waited for until the job ends, without
// a limit. Each failure is thrown on with the operation's text ("Failed to
// create dynamic vhd disk '<path>'. Disk size: '<size>'." ...).
#include <cstdint>
#include <string>

namespace impl::vhd {

void CreateDynamicVhd(const std::u16string& path, std::uint64_t size);
void CreateFixedVhd(const std::u16string& path, std::uint64_t size);
// The out-parameter's text ("Info", "SettingData", "State"); a null one is empty.
std::u16string QueryVhdInfo(const std::u16string& path);
std::u16string QueryVhdSettingData(const std::u16string& path);
std::u16string QueryVhdState(const std::u16string& path);

}  // namespace impl::vhd
