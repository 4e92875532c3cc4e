#pragma once
// Refreshes a VM list (CVMListInfo, its owner's) when WMI reports what can
// change it: a machine, its memory or its system settings created or
// deleted, or a watched property of one of them modified. A batch costs at
// most one refresh; the refreshed list is written to the standard output.
//
// A refresh that fails is tried again on each later pass of the dispatch
// thread until one succeeds, so the list is never left stale for want of a
// further event; the first failure of a row is logged, and the refresh that
// ends the row. The follow hook hears each refresh's outcome: false after a
// failure (the list may be older than the host), true after a success.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Basekit/win/wmi/wmi_client.h"
#include "KorvoHvWmiProxy/WmiConfig/HvWmiCache/hv_wmi_events_listener.h"
#include "KorvoHvWmiProxy/WmiConfig/HvWmiCache/vm_list_info.h"

namespace wmiproxy {

// The changed properties: of the target's properties (kind and values) the
// ones whose texts differ from the previous object's, both having a value,
// mapped to the target's first value.
std::map<std::u16string, std::u16string> GetModifiedProps(const impl::wmi::property_map_t& target,
                                                          const impl::wmi::property_map_t& previous);

class CWmiListVmsObserver : public IWmiEventsObserver {
public:
    // Keeps the list; a null one fails every refresh with "VM list not created".
    explicit CWmiListVmsObserver(std::shared_ptr<CVMListInfo> list);

    std::string GetQuery() const override;
    void HandleEvents(const std::vector<SWmiEventData>& events) override;
    // Refreshes again when the last refresh failed.
    void OnIdle() override;

    std::vector<SWmiEventData> OptimizeEvents(const std::vector<SWmiEventData>& events) const;
    bool FilterModifyEvent(const SWmiEventData& event) const;
    bool ContainsImportantChanges(const impl::wmi::managment_object_ptr& target,
                                  const impl::wmi::managment_object_ptr& previous) const;

    // The listing of the records, as lines, and its writing to the standard output.
    static std::vector<std::string> VmListLines(const std::vector<CVMListInfo::SVMInfo>& records);
    static void PrintVmList(const std::vector<CVMListInfo::SVMInfo>& records);

    // Whether the last refresh failed and waits to be tried again.
    bool IsStale() const { return stale_.load(); }
    // Set before the observer is registered.
    using follow_hook_t = std::function<void(bool follows)>;
    void SetFollowHook(follow_hook_t hook) { follow_ = std::move(hook); }

private:
    void Refresh();

    std::shared_ptr<CVMListInfo> list_;
    impl::wmi::wmi_invoker_ptr wmi_;
    std::vector<std::u16string> classes_;
    std::map<std::u16string, std::vector<std::u16string>> properties_;
    std::atomic<bool> stale_{false};
    // A row of failed retries is logged once.
    bool failing_ = false;
    follow_hook_t follow_;
};

}  // namespace wmiproxy
