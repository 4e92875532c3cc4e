#pragma once
// A list of the host's virtual machines, the one that cached mode keeps and
// answers "HviListVms" from: identifier, name, state and BIOS GUID of each,
// rebuilt from WMI by Update (the initial fill and the VM-list observer) and
// copied out by Get (the command threads). Each list is its owner's.
//
//   auto list = std::make_shared<CVMListInfo>();
//   list->Update(wmi);                                   // the queries run outside the lock
//   std::vector<CVMListInfo::SVMInfo> vms = list->Get();
//
// A failed Update leaves the previous records; of two Updates that overlap,
// the one that began last decides the records, so an older view of the host
// never replaces a newer one. Failures are tarn::exception.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Basekit/win/wmi/wmi_client.h"
#include "KorvoHvWmiProxy/hyperv/vm_list_record.h"

namespace wmiproxy {

class CVMListInfo {
public:
    using SVMInfo = methods::SVmListRecord;
    using bios_map_t = std::map<std::u16string, std::u16string>;

    std::vector<SVMInfo> Get() const;
    void Update(const impl::wmi::wmi_invoker_ptr& wmi);

    // The steps of Update: the machines in query order (BIOS GUIDs empty), the
    // BIOS GUID of each settings identifier (the first one read wins, checkpoints
    // left out; the query chosen at the first read by whether the host knows
    // "SettingType"), and the two joined by exact identifier.
    std::vector<SVMInfo> GetVmsBaseInfo(const impl::wmi::wmi_invoker_ptr& wmi) const;
    bios_map_t GetBiosGuids(const impl::wmi::wmi_invoker_ptr& wmi) const;
    static void SetBiosGuids(std::vector<SVMInfo>& records, const bios_map_t& guids);

private:
    std::vector<SVMInfo> records_;
    // The order in which Updates began, and the place of the one that landed last.
    std::uint64_t updates_ = 0;
    std::uint64_t landed_ = 0;
    // The query of the BIOS GUIDs; empty until a probe of the host succeeded.
    mutable std::u16string biosQuery_;
    mutable std::mutex lock_;
};

// Whether Msvm_VirtualSystemSettingData declares the property.
bool IsPropertyExist(const impl::wmi::wmi_invoker_ptr& wmi, const std::u16string& property);

}  // namespace wmiproxy
