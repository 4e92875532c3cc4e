#include "KorvoHvWmiProxy/WmiConfig/config_helper.h"

#include <algorithm>

#include "KorvoHvWmiProxy/tarn/tarn_exception.h"

namespace wmiproxy {
namespace {

constexpr std::u16string_view kVirtualizationNamespace = u"\\root\\virtualization";

}  // namespace

std::u16string SHvWmiConfigHelper::ToLowerInvariant(const std::u16string& text) {
    try {
        std::u16string lower = text;
        for (char16_t& c : lower)
            if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 0x20);
        return lower;
    } catch (...) {
        TARN_RETHROW();
    }
}

std::u16string SHvWmiConfigHelper::NormalizeObjectPath(const std::u16string& path) {
    try {
        if (path.rfind(u"\\\\", 0) != 0) return path;
        const std::size_t colon = path.find(u':');
        return colon == std::u16string::npos ? path : path.substr(colon + 1);
    } catch (...) {
        TARN_RETHROW();
    }
}

std::u16string SHvWmiConfigHelper::RemoveFullObjectPath(const std::u16string& value) {
    try {
        // Positions in the lowered copy are those of the value.
        const std::u16string lower = ToLowerInvariant(value);
        const std::size_t ns = lower.find(kVirtualizationNamespace);
        if (ns == std::u16string::npos) return value;
        const std::size_t server = lower.rfind(u"\\\\", std::min(ns, lower.size() - 2));
        if (server == std::u16string::npos) return value;
        const std::size_t colon = value.find(u':', ns);
        if (colon == std::u16string::npos) return value;
        return value.substr(0, server) + value.substr(colon + 1);
    } catch (...) {
        TARN_RETHROW();
    }
}

}  // namespace wmiproxy
