#pragma once
// The virtual hard disk image procedures of the service host, run in the
// service itself on WMI's image management service (vhd_images.h):
//
//   "HvWmiCreateDynamicDisk", "HvWmiCreateFixedDisk"   "Path", "DiskSize" in; nothing out
//   "HvWmiGetVirtualHardDiskInfo"                       "Path" in; "Info" out
//   "HvWmiV2GetVirtualHardSettingData"                  "Path" in; "SettingData" out
//   "HvWmiV2GetVirtualHardDiskState"                    "Path" in; "State" out
//
// An output is the hex text of the WMI text's UTF-8 bytes and one zero byte
// ("abc" gives "61 62 63 00", an empty or null text "00").
#include <span>
#include <string>

#include "Basekit/invoke/invoke_args.h"
#include "KorvoViDuzavivededSvc/families/procedure_family.h"

namespace hvprocs {

void HvWmiCreateDynamicDisk(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder& output);
void HvWmiCreateFixedDisk(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder& output);
void HvWmiGetVirtualHardDiskInfo(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder& output);
void HvWmiV2GetVirtualHardSettingData(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder& output);
void HvWmiV2GetVirtualHardDiskState(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder& output);

// The five rows, of the WMI proxy group.
std::span<const SLocalProcedure> ImageProcedures();

}  // namespace hvprocs

// The hex text of an output: the UTF-8 bytes of the text and one zero byte,
// two lower-case digits each, separated by blanks.
std::u16string ImageOutputText(const std::u16string& text);
