#pragma once
// One machine of the host's list as the cache keeps it and the cached
// "HviListVms" answers it.
#include <cstdint>
#include <string>

namespace wmiproxy::methods {

struct SVmListRecord {
    std::u16string identifier;  // "Name" of its Msvm_ComputerSystem
    std::u16string name;        // "ElementName"
    std::int32_t state = 0;     // "EnabledState"
    std::u16string biosGuid;    // "BiosGuid" of its settings; empty when none was found
};

}  // namespace wmiproxy::methods
