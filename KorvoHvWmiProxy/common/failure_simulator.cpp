#include "KorvoHvWmiProxy/common/failure_simulator.h"

#include "Basekit/runtime/strutil.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/win/registry/reg_key.h"
#include "KorvoHvWmiProxy/common/proxy_log.h"

namespace wmiproxy {

const char16_t kServiceRegistryKey[] = u"SOFTWARE\\Korvo\\Korvo Backup ViDuzaviveded";

SOptions& Options() {
    static SOptions options;
    return options;
}

void LoadFailureSimulatorOptions() noexcept {
    try {
        const auto key = win::win_reg_key_t::open_hklm(kServiceRegistryKey, KEY_READ);
        std::string value;
        if (!key->try_get_string("DebugFailureSimulator", value)) value.clear();
        if (!value.empty()) {
            std::vector<std::string> pieces;
            util::SplitByAny(value, ";", pieces);
            Options().failureSimulator = std::move(pieces);
        }
    } catch (const std::exception& e) {
        hwp_section().warning("Cannot initialize wmiproxy::SOptions from registry.", e);
    }
}

bool IsFailureSimulated(const std::string& option) {
    for (const std::string& entry : Options().failureSimulator) {
        if (entry != option) continue;
        hwp_section().info("[DebugFailureSimulator] Fail simulation detected for option '" + option +
                           "'. Remove this key from registry '" + util::WideToUtf8NoThrow(kServiceRegistryKey) +
                           "' to disable simulation.");
        return true;
    }
    return false;
}

}  // namespace wmiproxy
