// Virtual switches of the host created from their settings alone and
// deleted, through the switch management service.
#include "Basekit/win/wmi/wmi_com.h"
#include "Basekit/win/wmi/wmi_method.h"
#include "KorvoHvWmiProxy/impl/network_methods.h"
#include "KorvoHvWmiProxy/impl/vm_handler.h"

namespace wmiproxy::methods {

using namespace handler;

namespace {

// Names the class whose definition supplies the method signatures; SwitchService repeats the name
// in its query for the running instance.
constexpr char16_t kSwitchService[] = u"Msvm_VirtualEthernetSwitchManagementService";

managment_object_ptr SwitchService(const wmi_invoker_ptr& wmi) {
    return wmi->ExecQuery(u"SELECT * FROM Msvm_VirtualEthernetSwitchManagementService")->NextOrThrow();
}

// Runs a method of the switch management service with the in-parameters that
// fill sets and checks its result (waiting for its job); the out-parameters.
template <class Fill>
managment_object_ptr RunSwitchServiceMethod(const wmi_invoker_ptr& wmi, const std::u16string& method, Fill&& fill) {
    managment_object_ptr service = SwitchService(wmi);
    // The in-parameters come from the class definition, because WMI describes methods on the class
    // and not on its instances. The call itself goes to the instance.
    managment_object_ptr args = wmi->GetObject(kSwitchService)->GetMethodInParameters(method);
    fill(*args);
    managment_object_ptr result = wmi->ExecMethod(service, method, args);
    // Must come before the result is used: the caller reads the out-parameters on the assumption
    // that the work has finished.
    impl::wmi::CheckReturnValue(wmi, result, method);
    return result;
}

}  // namespace

void CHvWmiNetworkMethods::HviCreateVirtualSwitch(const input_t& in, output_t& out, context_ptr context) {
    const std::u16string name = in.GetWString("VirtualSwitchName");
    auto wmi = context->GetWmiVirtualizationV2();
    const std::string text = "virtual switch (name: '" + U8(name) + "').";
    Log("Creating " + text);
    Guarded(HVI_HERE, "Failed to create " + text, [&] {
        managment_object_ptr settingsClass = wmi->GetObject(u"Msvm_VirtualEthernetSwitchSettingData");
        // The instance is spawned locally and exists only in memory; the host learns of it when
        // its text is passed to DefineSystem.
        managment_object_ptr settings = impl::wmi::CManagmentObject::Create(
            impl::wmi::WbemSpawnInstance(settingsClass->Object(), u"CreateVm"), hwp_section());
        settings->SetString(u"ElementName", name);
        const std::u16string settingsText = CHvWmiUtilMethods::HviGetText(settings);
        managment_object_ptr result = RunSwitchServiceMethod(
            wmi, u"DefineSystem",
            [&](impl::wmi::CManagmentObject& args) { args.SetString(u"SystemSettings", settingsText); });
        // The requested name went into ElementName. Name is a different property, read back from
        // the created switch through the path in ResultingSystem, and it is the value
        // HviDeleteVirtualSwitch searches by.
        out.AddWString("Name", wmi->GetObject(result->GetString(u"ResultingSystem"))->GetString(u"Name"));
    });
}

// Here "VirtualSwitchName" is matched against the switch's Name, whereas HviCreateVirtualSwitch
// takes its ElementName under the same key. Pass the "Name" that the creation returned.
void CHvWmiNetworkMethods::HviDeleteVirtualSwitch(const input_t& in, output_t&, context_ptr context) {
    const std::u16string name = in.GetWString("VirtualSwitchName");
    auto wmi = context->GetWmiVirtualizationV2();
    const std::string text = "virtual switch (name: '" + U8(name) + "').";
    Log("Deleting " + text);
    Guarded(HVI_HERE, "Failed to delete " + text, [&] {
        // The switch's Name, as a literal in double quotes.
        managment_object_ptr ethernetSwitch =
            wmi->ExecQuery(u"SELECT __RELPATH FROM Msvm_VirtualEthernetSwitch WHERE Name = \"" +
                           EscapeWqlDoubleQuoted(name) + u"\"")
                ->NextOrThrow();
        // A switch that is not found has already thrown above, so DestroySystem is called only
        // with the path of an existing object.
        const std::u16string relPath = ethernetSwitch->GetRelPath();
        RunSwitchServiceMethod(wmi, u"DestroySystem",
                               [&](impl::wmi::CManagmentObject& args) { args.SetString(u"AffectedSystem", relPath); });
    });
}

}  // namespace wmiproxy::methods
