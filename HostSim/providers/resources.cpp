// Adding device settings to a virtual machine's configuration and removing
// them: AddResourceSettings and RemoveResourceSettings of the virtual system
// management service.
#include <string>
#include <vector>

#include "HostSim/cim/cimxml.h"
#include "HostSim/cim/path.h"
#include "HostSim/providers/provider.h"

namespace hostsim {

namespace {

using cim::CimType;
using cim::Value;

constexpr char16_t kComponentClass[] = u"Msvm_VirtualSystemSettingDataComponent";

// "Microsoft:<machine id>" of a configuration's InstanceID; the machine's own
// part of the settings identifiers made for it.
std::u16string MachinePrefix(const cim::Object& configuration) {
    const Value* id = configuration.Find(u"InstanceID");
    std::u16string text = id && !id->IsNull() ? id->AsText() : std::u16string();
    const std::size_t slash = text.find(u'\\');
    return slash == std::u16string::npos ? text : text.substr(0, slash);
}

// Identifiers of new settings: the machine's prefix and a serial GUID that no
// instance of the namespace uses yet, so that runs give the same names.
std::u16string NewInstanceId(const cim::Namespace& ns, const std::u16string& prefix, std::u16string_view className,
                             std::vector<std::u16string>& taken) {
    for (unsigned n = 1;; ++n) {
        std::u16string serial(12, u'0');
        for (unsigned v = n, i = 12; v != 0 && i > 0; v /= 10) serial[--i] = static_cast<char16_t>(u'0' + v % 10);
        std::u16string id = prefix + u"\\5E7A1D00-0000-4000-8000-" + serial;
        cim::ObjectPath path;
        path.className = std::u16string(className);
        path.keys.push_back({u"InstanceID", Value::Text(id)});
        bool used = ns.FindInstance(path) != nullptr;
        for (const auto& t : taken) used = used || t == id;
        if (!used) {
            taken.push_back(id);
            return id;
        }
    }
}

// AffectedConfiguration: a virtual system's settings; ResourceSettings: the
// new devices as CIM-XML, each stored under a new InstanceID and tied to the
// configuration. Their paths are answered at once; they exist when the job
// has completed.
HRESULT AddResourceSettings(MethodContext& c) {
    const Value* target = c.In(u"AffectedConfiguration");
    const Value* texts = c.In(u"ResourceSettings");
    if (!target || target->IsArray() || !texts || !texts->IsArray() || texts->Elements().empty()) return c.Refuse();
    cim::ObjectPtr configuration = c.ns.Resolve(target->AsText());
    if (!configuration || !configuration->Def()->IsA(u"CIM_VirtualSystemSettingData")) return c.Refuse();
    const std::u16string prefix = MachinePrefix(*configuration);
    auto resolve = [&c](std::u16string_view n) { return c.ns.FindClass(n); };
    std::vector<cim::ObjectPtr> created;
    std::vector<std::u16string> taken;
    std::vector<cim::Scalar> paths;
    for (const auto& element : texts->Elements()) {
        const auto* text = std::get_if<std::u16string>(&element);
        cim::InstanceText parsed;
        std::string error;
        cim::MutableObjectPtr given;
        if (!text || !cim::ReadInstanceText(*text, parsed, error) ||
            Failed(cim::BuildInstance(parsed, resolve, given)) ||
            !given->Def()->IsA(u"CIM_ResourceAllocationSettingData"))
            return c.Refuse();
        given->Put(u"InstanceID", Value::Text(NewInstanceId(c.ns, prefix, given->ClassName(), taken)));
        // The provider keeps "Parent" as the parent's full path, whether the
        // caller named it by __PATH or by __RELPATH.
        if (const Value* parent = given->Find(u"Parent"); parent && !parent->IsNull() && !parent->IsArray()) {
            if (cim::ObjectPtr above = c.ns.Resolve(parent->AsText()))
                given->Put(u"Parent", Value::Text(above->Path()));
        }
        paths.emplace_back(given->Path());
        created.push_back(given);
    }
    if (c.out && c.out->Def()->FindProperty(u"ResultingResourceSettings") >= 0) {
        if (HRESULT hr = c.SetOut(u"ResultingResourceSettings", Value::Array(CimType::Reference, paths)); Failed(hr))
            return hr;
    }
    const std::u16string configurationPath = configuration->Path();
    return c.StartJob(u"Adding resource settings", {configurationPath},
                      [created, configurationPath](cim::Namespace& ns, JobResult& outcome) {
                          const cim::ClassDefPtr component = ns.FindClass(kComponentClass);
                          for (const auto& device : created) {
                              if (Failed(ns.PutInstance(*device, cim::PutMode::CreateOnly)) || !component) {
                                  outcome.state = job_state::kException;
                                  outcome.errorCode = static_cast<std::uint16_t>(method_result::kFailed);
                                  outcome.errorDescription = u"The resource could not be added.";
                                  return;
                              }
                              cim::Object link(component, cim::Genus::Instance);
                              link.Put(u"GroupComponent", Value::Text(configurationPath, CimType::Reference));
                              link.Put(u"PartComponent", Value::Text(device->Path(), CimType::Reference));
                              ns.PutInstance(link, cim::PutMode::CreateOrUpdate);
                          }
                      });
}

// ResourceSettings: references of device settings or switch ports; each goes
// with every association that refers to it.
HRESULT RemoveResourceSettings(MethodContext& c) {
    const Value* refs = c.In(u"ResourceSettings");
    if (!refs || !refs->IsArray() || refs->Elements().empty()) return c.Refuse();
    std::vector<std::u16string> paths;
    for (const auto& element : refs->Elements()) {
        const auto* text = std::get_if<std::u16string>(&element);
        cim::ObjectPtr device = text ? c.ns.Resolve(*text) : nullptr;
        if (!device ||
            (!device->Def()->IsA(u"CIM_ResourceAllocationSettingData") && !device->Def()->IsA(u"CIM_EthernetPort")))
            return c.Refuse();
        paths.push_back(device->Path());
    }
    return c.StartJob(u"Removing resource settings", paths, [paths](cim::Namespace& ns, JobResult& outcome) {
        for (const auto& path : paths) {
            cim::ObjectPtr device = ns.Resolve(path);
            if (!device) {
                outcome.state = job_state::kException;
                outcome.errorCode = static_cast<std::uint16_t>(method_result::kFailed);
                outcome.errorDescription = u"The resource no longer exists.";
                return;
            }
            for (const auto& other : ns.AllInstances()) {
                bool refers = false;
                for (std::size_t i = 0; i < other->PropertyCount() && !refers; ++i) {
                    const Value& v = other->ValueAt(i);
                    if (other->PropertyAt(i).type == CimType::Reference && !v.IsNull() && !v.IsArray())
                        refers = ns.Resolve(v.AsText()) == device;
                }
                if (refers) ns.DeleteInstance(other->KeyPath());
            }
            ns.DeleteInstance(device->KeyPath());
        }
    });
}

}  // namespace

void RegisterResourceMethods(ProviderRegistry& registry) {
    registry.Register(u"", u"Msvm_VirtualSystemManagementService", u"AddResourceSettings", AddResourceSettings);
    registry.Register(u"", u"Msvm_VirtualSystemManagementService", u"RemoveResourceSettings", RemoveResourceSettings);
}

}  // namespace hostsim
