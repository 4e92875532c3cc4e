#pragma once
// What the object cache's tests share: the included classes of a cache as the
// cached builder makes it.
#include "KorvoHvWmiProxy/WmiConfig/HvWmiCache/hv_wmi_cache_helper.h"

namespace cache_test {

// The 14 settings classes of a machine's configuration, lower case.
inline const wmiproxy::class_set_t& IncludedClasses() {
    static const wmiproxy::class_set_t classes{
        u"msvm_virtualsystemsettingdata",
        u"msvm_memorysettingdata",
        u"msvm_processorsettingdata",
        u"msvm_ethernetportallocationsettingdata",
        u"msvm_syntheticethernetportsettingdata",
        u"msvm_emulatedethernetportsettingdata",
        u"msvm_storageallocationsettingdata",
        u"msvm_ethernetswitchportaclsettingdata",
        u"msvm_ethernetswitchportbandwidthsettingdata",
        u"msvm_ethernetswitchportoffloadsettingdata",
        u"msvm_ethernetswitchportsecuritysettingdata",
        u"msvm_ethernetswitchportvlansettingdata",
        u"msvm_resourceallocationsettingdata",
        u"msvm_storagesettingdata",
    };
    return classes;
}

}  // namespace cache_test
