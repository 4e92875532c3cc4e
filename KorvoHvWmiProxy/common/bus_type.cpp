#include "KorvoHvWmiProxy/common/bus_type.h"

#include "KorvoHvWmiProxy/tarn/tarn_exception.h"

namespace wmiproxy {
namespace {

std::string WithArgument(std::string pattern, const std::string& argument) {
    static const std::string kArg = "%arg%";
    for (std::size_t at = pattern.find(kArg); at != std::string::npos; at = pattern.find(kArg, at + argument.size()))
        pattern.replace(at, kArg.size(), argument);
    return pattern;
}

}  // namespace

int EHvBusType::Parse(const wrap::CInvokeInputArgs& input, const std::string& pattern) {
    try {
        const std::string ideName = WithArgument(pattern, "IsIdeBus");
        const std::string busName = WithArgument(pattern, "BusType");
        if (input.FindArgument(busName).node) return input.GetInt(busName);
        if (input.FindArgument(ideName).node) return input.GetBool(ideName) ? IDE : SCSI;
        TARN_THROW("Failed to retrieve bus type from command input using '" + pattern + "' argument name pattern");
    } catch (...) {
        TARN_RETHROW();
    }
}

}  // namespace wmiproxy
