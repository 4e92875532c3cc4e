#include "KorvoViDuzavivededSvc/images/image_procedures.h"

#include <string>

#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/format.h"
#include "Basekit/runtime/hexdump.h"
#include "Basekit/runtime/unicode.h"
#include "KorvoViDuzavivededSvc/images/vhd_images.h"

namespace {

using ReadOperation = std::u16string (*)(const std::u16string& path);

void Read(const char* traceText, ReadOperation read, const char* outputName, const wrap::CInvokeInputArgs& input,
          wrap::CInvokeOutputArgsBuilder& output) {
    logging::trace_t trace(logging::hvl_section(), traceText);
    const std::u16string path = input.GetWString("Path");
    output.AddWString(outputName, ImageOutputText(read(path)));
    trace.ok();
}

}  // namespace

std::u16string ImageOutputText(const std::u16string& text) {
    std::string bytes = util::WideToUtf8(text);
    bytes.push_back('\0');
    return util::Utf8ToWide(util::BytesToHexDump(bytes.size(), bytes.data()));
}

namespace hvprocs {

void HvWmiCreateDynamicDisk(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder&) {
    logging::trace_t trace(logging::hvl_section(), "Creating dynamic vhd disk.");
    const std::u16string path = input.GetWString("Path");
    const std::uint64_t size = input.GetUInt64("DiskSize");
    impl::vhd::CreateDynamicVhd(path, size);
    trace.ok(util::Format("Dynamic vhd disk '%1' was created. Disk size: '%2'.", util::WideToUtf8(path), size));
}

void HvWmiCreateFixedDisk(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder&) {
    logging::trace_t trace(logging::hvl_section(), "Creating fixed vhd disk.");
    const std::u16string path = input.GetWString("Path");
    const std::uint64_t size = input.GetUInt64("DiskSize");
    impl::vhd::CreateFixedVhd(path, size);
    trace.close();
}

void HvWmiGetVirtualHardDiskInfo(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder& output) {
    Read("Getting information about disk.", &impl::vhd::QueryVhdInfo, "Info", input, output);
}

void HvWmiV2GetVirtualHardSettingData(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder& output) {
    Read("Getting information about disk settings data.", &impl::vhd::QueryVhdSettingData, "SettingData", input,
         output);
}

void HvWmiV2GetVirtualHardDiskState(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder& output) {
    Read("Getting information about disk state.", &impl::vhd::QueryVhdState, "State", input, output);
}

std::span<const SLocalProcedure> ImageProcedures() {
    using G = EProcedureGroup;
    static constexpr SLocalProcedure kRows[] = {
        {u"HvWmiCreateDynamicDisk", G::WmiProxy, &HvWmiCreateDynamicDisk},
        {u"HvWmiCreateFixedDisk", G::WmiProxy, &HvWmiCreateFixedDisk},
        {u"HvWmiGetVirtualHardDiskInfo", G::WmiProxy, &HvWmiGetVirtualHardDiskInfo},
        {u"HvWmiV2GetVirtualHardSettingData", G::WmiProxy, &HvWmiV2GetVirtualHardSettingData},
        {u"HvWmiV2GetVirtualHardDiskState", G::WmiProxy, &HvWmiV2GetVirtualHardDiskState},
    };
    return kRows;
}

}  // namespace hvprocs
