#include "KorvoViDuzavivededSvc/images/vhd_images.h"

#include <exception>

#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/format.h"
#include "Basekit/runtime/numbers.h"
#include "Basekit/runtime/rethrow.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/win/wmi/wmi_client.h"

namespace impl::vhd {
namespace {

constexpr char16_t kLegacyNamespace[] = u"Root\\Virtualization";
constexpr char16_t kV2Namespace[] = u"Root\\Virtualization\\V2";
constexpr char16_t kServiceQuery[] = u"SELECT * FROM Msvm_ImageManagementService";
constexpr char16_t kServiceClass[] = u"Msvm_ImageManagementService";

// One method of the service: its namespace and name, and the out-parameter
// it answers with (null for none).
struct SImageMethod {
    const char16_t* nameSpace;
    const char16_t* method;
    const char16_t* output;
};

// Runs the method on the service with the path and, when `size` is given,
// "MaxInternalSize"; waits for its job; the out-parameter's text.
std::u16string Run(const SImageMethod& m, const std::u16string& path, const std::uint64_t* size) {
    auto& section = logging::hvl_section();
    const auto invoker = impl::wmi::CWmiInvoker::Connect(m.nameSpace, section);
    const auto service = invoker->ExecQuery(kServiceQuery)->NextOrThrow();
    const auto inParams = invoker->GetObject(kServiceClass)->GetMethodInParameters(m.method);
    inParams->SetString(u"Path", path);
    if (size) inParams->SetUInt64(u"MaxInternalSize", *size);
    const auto outParams = invoker->ExecMethod(service, m.method, inParams);
    impl::wmi::CheckReturnValue(invoker, outParams, m.method);
    return m.output ? outParams->GetString(m.output) : std::u16string();
}

void Create(const SImageMethod& m, const char* traceText, const char* failureText, const std::u16string& path,
            std::uint64_t size) {
    try {
        logging::trace_t trace(logging::hvl_section(), util::Format(traceText, util::WideToAnsi(path), size));
        Run(m, path, &size);
        trace.ok();
    } catch (const std::exception& e) {
        exc::rethrow_with_message(failureText, util::WideToAnsiNoThrow(path), util::ToString(size), e);
    }
}

std::u16string Query(const SImageMethod& m, const char* traceText, const std::u16string& path) {
    try {
        logging::trace_t trace(logging::hvl_section(), util::Format(traceText, util::WideToAnsi(path)));
        std::u16string text = Run(m, path, nullptr);
        trace.ok();
        return text;
    } catch (const std::exception& e) {
        exc::rethrow_with_message("Failed to get information about vhd disk '%1'.", util::WideToAnsiNoThrow(path), e);
    }
}

}  // namespace

void CreateDynamicVhd(const std::u16string& path, std::uint64_t size) {
    Create({kLegacyNamespace, u"CreateDynamicVirtualHardDisk", nullptr},
           "Creating dynamic vhd disk '%1'. Disk size: '%2'.",
           "Failed to create dynamic vhd disk '%1'. Disk size: '%2'.", path, size);
}

void CreateFixedVhd(const std::u16string& path, std::uint64_t size) {
    Create({kLegacyNamespace, u"CreateFixedVirtualHardDisk", nullptr}, "Creating fixed vhd disk '%1'. Disk size: '%2'.",
           "Failed to create fixed vhd disk '%1'. Disk size: '%2'.", path, size);
}

std::u16string QueryVhdInfo(const std::u16string& path) {
    return Query({kLegacyNamespace, u"GetVirtualHardDiskInfo", u"Info"}, "Getting info about vhd disk '%1'.", path);
}

std::u16string QueryVhdSettingData(const std::u16string& path) {
    return Query({kV2Namespace, u"GetVirtualHardDiskSettingData", u"SettingData"},
                 "Getting hard disk setting data for vhd disk '%1'.", path);
}

std::u16string QueryVhdState(const std::u16string& path) {
    return Query({kV2Namespace, u"GetVirtualHardDiskState", u"State"}, "Getting hard disk state for vhd disk '%1'.",
                 path);
}

}  // namespace impl::vhd
