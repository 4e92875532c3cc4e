#pragma once
// Keeps the machines of an object cache in step with changes of
// their settings, which the configuration observer does not see: that one
// refreshes a machine only when its "Status" turns to "OK", so a change that
// completes within one event interval (a short job), a rename, or a change of
// settings alone would leave the cached configuration stale.
//
// It subscribes to every operation on settings (CIM_SettingData and below)
// and to the modifications of Msvm_ComputerSystem, and reduces a batch to the
// machines it names: a settings object names its machine by the GUID of its
// "InstanceID" ("Microsoft:<machine>\..."), a computer system by its "Name".
// Each such machine that WMI still has is collected again once per batch.
// Left to the configuration observer: creations and deletions of machines.
// The two subscriptions poll apart, so neither can tell what the other saw: a
// machine is collected here too unless a collection of it that began after
// the batch came has landed already.
//
//   listener->AddObserver(boost::make_shared<wmiproxy::CWmiSettingsObserver>(cache));
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "Basekit/win/wmi/wmi_client.h"
#include "KorvoHvWmiProxy/WmiConfig/HvWmiCache/hv_wmi_object_cache.h"
#include "KorvoHvWmiProxy/WmiConfig/HvWmiCache/hv_wmi_events_listener.h"

namespace wmiproxy {

class CWmiSettingsObserver : public IWmiEventsObserver {
public:
    // Keeps the machines of the cache; a null one fails every batch with
    // "cache not created".
    explicit CWmiSettingsObserver(boost::shared_ptr<CHvWmiObjectCache> cache);

    std::string GetQuery() const override;
    // Collects again every machine of the batch (MachinesOf) that WMI has;
    // one that fails is logged and the next one goes on.
    void HandleEvents(const std::vector<SWmiEventData>& events) override;

    // The machines' identifiers, each once, in the order of their first event:
    // of settings of an included class (the cache's, in HandleEvents), and of
    // modifications of a computer system that changed a property (null to a
    // value included) other than a "Status" that did not become "OK" (a job
    // in progress). An event that does not read is logged and left out.
    static std::vector<std::u16string> MachinesOf(const std::vector<SWmiEventData>& events,
                                                  const class_set_t& included);
    // The machine a settings object's "InstanceID" names: the GUID after
    // "Microsoft:" up to the first backslash, or empty.
    static std::u16string MachineOfInstanceId(const std::u16string& instanceId);

private:
    boost::shared_ptr<CHvWmiObjectCache> cache_;
    impl::wmi::wmi_invoker_ptr wmi_;
};

}  // namespace wmiproxy
