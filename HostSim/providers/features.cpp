// The feature settings of switch ports (bandwidth, offload, security, VLAN
// ...): AddFeatureSettings, ModifyFeatureSettings and RemoveFeatureSettings
// of the virtual system management service. A port is a machine's port
// allocation (Msvm_EthernetPortAllocationSettingData) or a switch's port
// (Msvm_EthernetSwitchPort); its settings are tied to it by
// Msvm_EthernetPortSettingDataComponent.
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "HostSim/cim/cimxml.h"
#include "HostSim/cim/path.h"
#include "HostSim/cim/text.h"
#include "HostSim/providers/links.h"
#include "HostSim/providers/provider.h"

namespace hostsim {

namespace {

using cim::CimType;
using cim::Value;

constexpr char16_t kFeatureClass[] = u"Msvm_EthernetSwitchPortFeatureSettingData";
constexpr char16_t kTieClass[] = u"Msvm_EthernetPortSettingDataComponent";

std::u16string TextOf(const cim::Object& object, std::u16string_view name) {
    const Value* v = object.Find(name);
    return v && !v->IsNull() && !v->IsArray() ? v->AsText() : std::u16string();
}

bool IsPort(const cim::ObjectPtr& object) {
    return object && (object->Def()->IsA(u"Msvm_EthernetPortAllocationSettingData") ||
                      object->Def()->IsA(u"Msvm_EthernetSwitchPort"));
}

// The feature settings of the texts (CIM-XML), or false when one does not
// read or is no feature setting.
bool ReadFeatures(const MethodContext& c, const Value* texts, std::vector<cim::MutableObjectPtr>& features) {
    if (!texts || !texts->IsArray() || texts->Elements().empty()) return false;
    auto resolve = [&c](std::u16string_view n) { return c.ns.FindClass(n); };
    for (const auto& element : texts->Elements()) {
        const auto* text = std::get_if<std::u16string>(&element);
        cim::InstanceText parsed;
        std::string error;
        cim::MutableObjectPtr given;
        if (!text || !cim::ReadInstanceText(*text, parsed, error) ||
            Failed(cim::BuildInstance(parsed, resolve, given)) || !given->Def()->IsA(kFeatureClass))
            return false;
        features.push_back(given);
    }
    return true;
}

// The feature GUID of a setting class: the FeatureId of the capabilities
// whose default setting is of that class; empty when none is.
std::u16string FeatureIdOf(const cim::Namespace& ns, const cim::ClassDef& cls) {
    for (const auto& link : ns.Instances(u"Msvm_SettingsDefineCapabilities")) {
        cim::ObjectPtr capabilities = ns.Resolve(TextOf(*link, u"GroupComponent"));
        cim::ObjectPtr setting = ns.Resolve(TextOf(*link, u"PartComponent"));
        if (capabilities && setting && capabilities->Def()->IsA(u"Msvm_EthernetSwitchFeatureCapabilities") &&
            cim::EqualsNoCase(setting->ClassName(), cls.name))
            return TextOf(*capabilities, u"FeatureId");
    }
    return {};
}

// The InstanceID of a new setting of the port: the port's InstanceID (or its
// DeviceID), the feature's GUID in capitals, and a serial when the port
// already has a setting of that id.
std::u16string NewFeatureId(const cim::Namespace& ns, const cim::Object& port, const cim::Object& feature,
                            std::vector<std::u16string>& taken) {
    std::u16string base = TextOf(port, u"InstanceID");
    if (base.empty()) base = TextOf(port, u"DeviceID");
    std::u16string guid = FeatureIdOf(ns, *feature.Def());
    for (auto& ch : guid)
        if (ch >= u'a' && ch <= u'z') ch = static_cast<char16_t>(ch - u'a' + u'A');
    const std::u16string stem = base + u"\\" + (guid.empty() ? std::u16string(feature.ClassName()) : guid);
    for (unsigned n = 0;; ++n) {
        std::u16string id = n == 0 ? stem
                                   : stem + u"\\" + cim::ScalarText(cim::Scalar(std::uint64_t{n}), CimType::UInt32);
        cim::ObjectPath path;
        path.className = feature.ClassName();
        path.keys.push_back({u"InstanceID", Value::Text(id)});
        bool used = ns.FindInstance(path) != nullptr;
        for (const auto& t : taken) used = used || t == id;
        if (!used) {
            taken.push_back(id);
            return id;
        }
    }
}

// AffectedConfiguration: the port; FeatureSettings: the new settings as
// CIM-XML, each stored under a new InstanceID and tied to the port. Their
// paths are answered at once; they exist when the job has completed.
HRESULT AddFeatureSettings(MethodContext& c) {
    const Value* target = c.In(u"AffectedConfiguration");
    cim::ObjectPtr port = target && !target->IsArray() ? c.ns.Resolve(target->AsText()) : nullptr;
    std::vector<cim::MutableObjectPtr> features;
    if (!IsPort(port) || !ReadFeatures(c, c.In(u"FeatureSettings"), features)) return c.Refuse();
    std::vector<std::u16string> taken;
    std::vector<cim::Scalar> paths;
    for (const auto& feature : features) {
        feature->Put(u"InstanceID", Value::Text(NewFeatureId(c.ns, *port, *feature, taken)));
        paths.emplace_back(feature->Path());
    }
    if (HRESULT hr = c.SetOut(u"ResultingFeatureSettings", Value::Array(CimType::Reference, paths)); Failed(hr))
        return hr;
    const std::u16string portPath = port->Path();
    std::vector<cim::ObjectPtr> made(features.begin(), features.end());
    return c.StartJob(u"Adding feature settings", {portPath}, [made, portPath](cim::Namespace& ns, JobResult& outcome) {
        if (!ns.Resolve(portPath)) return FailJob(outcome, u"The switch port no longer exists.");
        const cim::ClassDefPtr tie = ns.FindClass(kTieClass);
        for (const auto& feature : made) {
            if (!tie || Failed(ns.PutInstance(*feature, cim::PutMode::CreateOnly)))
                return FailJob(outcome, u"The feature setting could not be added.");
            cim::Object link(tie, cim::Genus::Instance);
            link.Put(u"GroupComponent", Value::Text(portPath, CimType::Reference));
            link.Put(u"PartComponent", Value::Text(feature->Path(), CimType::Reference));
            ns.PutInstance(link, cim::PutMode::CreateOrUpdate);
        }
    });
}

// FeatureSettings: changed settings as CIM-XML, each replacing the stored
// setting of its InstanceID, which must exist.
HRESULT ModifyFeatureSettings(MethodContext& c) {
    std::vector<cim::MutableObjectPtr> features;
    if (!ReadFeatures(c, c.In(u"FeatureSettings"), features)) return c.Refuse();
    std::vector<cim::Scalar> paths;
    for (const auto& feature : features) {
        if (!c.ns.Resolve(feature->Path())) return c.Refuse();
        paths.emplace_back(feature->Path());
    }
    if (HRESULT hr = c.SetOut(u"ResultingFeatureSettings", Value::Array(CimType::Reference, paths)); Failed(hr))
        return hr;
    std::vector<cim::ObjectPtr> changed(features.begin(), features.end());
    return c.StartJob(u"Modifying feature settings", {}, [changed](cim::Namespace& ns, JobResult& outcome) {
        for (const auto& feature : changed)
            if (Failed(ns.PutInstance(*feature, cim::PutMode::UpdateOnly)))
                return FailJob(outcome, u"The feature setting no longer exists.");
    });
}

// FeatureSettings: references of feature settings; each goes with its ties.
HRESULT RemoveFeatureSettings(MethodContext& c) {
    const Value* refs = c.In(u"FeatureSettings");
    if (!refs || !refs->IsArray() || refs->Elements().empty()) return c.Refuse();
    std::vector<std::u16string> paths;
    for (const auto& element : refs->Elements()) {
        const auto* text = std::get_if<std::u16string>(&element);
        cim::ObjectPtr feature = text ? c.ns.Resolve(*text) : nullptr;
        if (!feature || !feature->Def()->IsA(kFeatureClass)) return c.Refuse();
        paths.push_back(feature->Path());
    }
    return c.StartJob(u"Removing feature settings", paths, [paths](cim::Namespace& ns, JobResult& outcome) {
        for (const auto& path : paths) {
            cim::ObjectPtr feature = ns.Resolve(path);
            if (!feature) return FailJob(outcome, u"The feature setting no longer exists.");
            RemoveWithLinks(ns, {feature});
        }
    });
}

}  // namespace

void RegisterFeatureMethods(ProviderRegistry& registry) {
    registry.Register(u"", u"Msvm_VirtualSystemManagementService", u"AddFeatureSettings", AddFeatureSettings);
    registry.Register(u"", u"Msvm_VirtualSystemManagementService", u"ModifyFeatureSettings", ModifyFeatureSettings);
    registry.Register(u"", u"Msvm_VirtualSystemManagementService", u"RemoveFeatureSettings", RemoveFeatureSettings);
}

}  // namespace hostsim
