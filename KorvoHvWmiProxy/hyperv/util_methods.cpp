/*
 * Reads and changes Hyper-V virtual machines through their WMI provider. Lookups run a WQL query
 * or follow associations from a machine to its settings; the Find methods return null when nothing
 * matches, where the Get methods throw. Changes to resources and settings go through
 * RunServiceMethod(), which calls the management service and waits for the job, usually with an
 * object turned into text by HviGetText(). Power changes are instead requested from the machine's
 * own object. The pause function of the status poll is the only state kept between calls.
 */
#include "KorvoHvWmiProxy/hyperv/util_methods.h"

#include <atomic>

#include "Basekit/runtime/guid.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/runtime/wcase.h"
#include "Basekit/win/wmi/wmi_wait.h"
#include "KorvoHvWmiProxy/common/proxy_log.h"
#include "KorvoHvWmiProxy/tarn/tarn_exception.h"
#include "KorvoHvWmiProxy/wmi/wql_literal.h"

namespace wmiproxy::methods {
namespace {

constexpr char16_t kManagementService[] = u"Msvm_VirtualSystemManagementService";

// Null when no replacement is set. Atomic, so it can be exchanged while another thread polls in
// WaitAsyncOperation().
std::atomic<async_poll_sleep_t> g_asyncPollSleep{nullptr};

// The text is escaped before the delimiters are added; the other way round would escape the
// delimiters too.
std::u16string Quoted(const std::u16string& id) { return u"'" + EscapeWqlSingleQuoted(id) + u"'"; }

// Throws when no machine has the id. The object carries only the selected columns, so a caller
// must list every property it reads, and __RELPATH if it uses the object as a method target or for
// associations.
managment_object_ptr SelectVm(const wmi_invoker_ptr& wmi, const std::u16string& columns, const std::u16string& vmId) {
    return wmi->ExecQuery(u"SELECT " + columns + u" FROM Msvm_ComputerSystem WHERE Name = " + Quoted(vmId))
        ->NextOrThrow();
}

// Entry 0 is the main status and entry 1, when present, an additional one. The array may be empty,
// so callers check its size before indexing.
std::vector<std::uint16_t> OperationalStatus(const wmi_invoker_ptr& wmi, const std::u16string& vmId) {
    return SelectVm(wmi, u"Name, OperationalStatus", vmId)->GetUInt16Array(u"OperationalStatus");
}

managment_object_ptr ManagementService(const wmi_invoker_ptr& wmi) {
    return wmi->ExecQuery(u"SELECT * FROM Msvm_VirtualSystemManagementService")->NextOrThrow();
}

// Runs a method of the management service with the in-parameters that fill
// sets, and waits for its job.
template <class Fill>
managment_object_ptr RunServiceMethod(const wmi_invoker_ptr& wmi, const std::u16string& method, Fill&& fill) {
    // The parameter template comes from the class definition, while the call itself needs the
    // service's instance, hence the two different objects.
    managment_object_ptr in = wmi->GetObject(kManagementService)->GetMethodInParameters(method);
    fill(*in);
    managment_object_ptr out = wmi->ExecMethod(ManagementService(wmi), method, in);
    // Must come before the return: a started job may still be running, and callers rely on the
    // change being finished when they read the out-parameters.
    impl::wmi::CheckReturnValue(wmi, out, method);
    return out;
}

// A COM object of an in-process class.
template <class Interface>
ATL::CComPtr<Interface> CreateHelper(REFCLSID clsid, REFIID iid, const char* name) {
    ATL::CComPtr<Interface> object;
    const HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid, reinterpret_cast<void**>(&object));
    if (FAILED(hr) || !object)
        TARN_THROW(std::string("Failed to create ") + name + " object. " +
                   tarn::exception::win_error(static_cast<long>(hr)));
    return object;
}

}  // namespace

managment_object_ptr CHvWmiUtilMethods::GetVmObject(const wmi_invoker_ptr& wmi, const std::u16string& vmId) {
    try {
        return SelectVm(wmi, u"*", vmId);
    } catch (...) {
        TARN_RETHROW();
    }
}

managment_object_ptr CHvWmiUtilMethods::FindVmObject(const wmi_invoker_ptr& wmi, const std::u16string& vmId) {
    try {
        return wmi->ExecQuery(u"SELECT * FROM Msvm_ComputerSystem WHERE Name = " + Quoted(vmId))->Next();
    } catch (...) {
        TARN_RETHROW();
    }
}

// Planned machines are instances of a class of their own, so FindVmObject() doesn't find them.
managment_object_ptr CHvWmiUtilMethods::FindPlannedVmObject(const wmi_invoker_ptr& wmi, const std::u16string& vmId) {
    try {
        return wmi->ExecQuery(u"SELECT * FROM Msvm_PlannedComputerSystem WHERE Name = " + Quoted(vmId))->Next();
    } catch (...) {
        TARN_RETHROW();
    }
}

bool CHvWmiUtilMethods::IsVmPoweredOn(const wmi_invoker_ptr& wmi, const std::u16string& vmId) {
    try {
        // State 3 is Disabled, meaning off. Every other state counts as powered on, transitions
        // between states included.
        return SelectVm(wmi, u"Name, EnabledState", vmId)->GetInt32(u"EnabledState") != 3;
    } catch (...) {
        TARN_RETHROW();
    }
}

void CHvWmiUtilMethods::PowerVmOn(const wmi_invoker_ptr& wmi, const std::u16string& vmId, bool on) {
    try {
        managment_object_ptr vm = SelectVm(wmi, u"__RELPATH", vmId);
        managment_object_ptr in = wmi->GetObject(u"MSVM_ComputerSystem")->GetMethodInParameters(u"RequestStateChange");
        // 2 asks for Enabled and 3 for Disabled. The latter switches the machine off without a
        // shutdown of the guest.
        in->SetUInt64(u"RequestedState", on ? 2 : 3);
        managment_object_ptr out = wmi->ExecMethod(vm, u"RequestStateChange", in);
        impl::wmi::CheckReturnValue(wmi, out, u"RequestStateChange");
    } catch (...) {
        TARN_RETHROW();
    }
}

// The three overloads form a chain: this one finds the machine by id, the next lists its settings
// objects, and the last picks the current one among them.
managment_object_ptr CHvWmiUtilMethods::GetActualVmSettings(const wmi_invoker_ptr& wmi, const std::u16string& vmId) {
    try {
        managment_object_ptr vm =
            wmi->ExecQuery(u"SELECT Name, ElementName, __RELPATH FROM Msvm_ComputerSystem WHERE Name = \"" +
                           EscapeWqlDoubleQuoted(vmId) + u"\"")
                ->NextOrThrow();
        return GetActualVmSettings(wmi, vm);
    } catch (...) {
        TARN_RETHROW();
    }
}

managment_object_ptr CHvWmiUtilMethods::GetActualVmSettings(const wmi_invoker_ptr& wmi,
                                                            const managment_object_ptr& vm) {
    try {
        return GetActualVmSettings(wmi->GetAssociatorsByClass(vm, u"Msvm_VirtualSystemSettingData"));
    } catch (...) {
        TARN_RETHROW();
    }
}

// A machine is associated with the settings of its snapshots as well as its own, so the first
// object that isn't a snapshot is taken. The enumerator is left just behind the hit; without a hit
// the call throws.
managment_object_ptr CHvWmiUtilMethods::GetActualVmSettings(const enumerator_object_ptr& settings) {
    try {
        while (managment_object_ptr object = settings->Next())
            if (!IsSnapshotSettings(object)) return object;
        TARN_THROW("Failed to find actual VM settings.");
    } catch (...) {
        TARN_RETHROW();
    }
}

// This class belongs to the legacy namespace root\virtualization, so the invoker has to be
// connected there.
managment_object_ptr CHvWmiUtilMethods::GetGlobalVmSettings(const wmi_invoker_ptr& wmi,
                                                            const managment_object_ptr& vm) {
    try {
        return wmi->GetAssociatorsByClass(vm, u"Msvm_VirtualSystemGlobalSettingData")->NextOrThrow();
    } catch (...) {
        TARN_RETHROW();
    }
}

managment_object_ptr CHvWmiUtilMethods::GetSnapshotSettingsObj(const wmi_invoker_ptr& wmi, const std::u16string& vmId,
                                                               const std::u16string& snapshotId) {
    try {
        managment_object_ptr vm = SelectVm(wmi, u"__RELPATH", vmId);
        enumerator_object_ptr settings = wmi->GetAssociatorsByClass(vm, u"Msvm_VirtualSystemSettingData");
        // Both ids are brought to upper case, as GUID texts may differ in case while meaning the
        // same snapshot.
        const std::u16string wanted = util::ToUpperW(snapshotId);
        while (managment_object_ptr object = settings->Next()) {
            // The machine's own settings come from the same association and must not be returned
            // as a snapshot, even if the ids agree.
            if (!IsSnapshotSettings(object)) continue;
            if (util::ToUpperW(wmi->InstanceIdToGuid(object->GetString(u"InstanceID"))) == wanted) return object;
        }
        TARN_THROW("Failed to get snapshot settings with id '" + util::WideToUtf8(snapshotId) + "': VM '" +
                   util::WideToUtf8(vmId) + "' doesn't have snapshot configurations.");
    } catch (...) {
        TARN_RETHROW();
    }
}

// The host is an Msvm_ComputerSystem too, but its name is the computer name and not a GUID. The
// answer is false when reading or converting the name throws a std::exception.
bool CHvWmiUtilMethods::IsVmObj(const managment_object_ptr& system) {
    try {
        GUID guid;
        util::StringToGuid(system->GetString(u"name"), guid);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool CHvWmiUtilMethods::IsSnapshotSettings(const managment_object_ptr& settings) {
    try {
        // SettingType exists in the legacy namespace, where 5 marks a snapshot. Where it is
        // absent, the type text decides: "Microsoft:Hyper-V:Snapshot:Realized" is a snapshot,
        // "Microsoft:Hyper-V:System:Realized" is not.
        if (impl::wmi::WbemTryGetValue(settings->Object(), u"SettingType").vt != VT_EMPTY)
            return settings->GetInt32(u"SettingType") == 5;
        return settings->GetString(u"VirtualSystemType").starts_with(u"Microsoft:Hyper-V:Snapshot");
    } catch (...) {
        TARN_RETHROW();
    }
}

// Adds one resource to the machine whose settings are given and returns the path of the object the
// service created. The passed resource is only the template; later changes need the object behind
// the returned path.
std::u16string CHvWmiUtilMethods::AddVirtualSystemResources(const wmi_invoker_ptr& wmi,
                                                            const managment_object_ptr& resource,
                                                            const managment_object_ptr& settings) {
    try {
        const std::u16string text = HviGetText(resource);
        managment_object_ptr out = RunServiceMethod(wmi, u"AddResourceSettings", [&](impl::wmi::CManagmentObject& in) {
            in.SetStringArray(u"ResourceSettings", &text, 1);
            in.SetString(u"AffectedConfiguration", settings->GetPath());
        });
        std::vector<std::u16string> created;
        if (out && out->Object() && out->HasProperty(u"ResultingResourceSettings"))
            created = out->GetStringArray(u"ResultingResourceSettings");
        // A call that succeeds without naming a result is still an error here, since the caller
        // would have no path to go on with.
        if (created.empty() || created.front().empty())
            TARN_THROW("Failed to add resource: the management service named no resulting resource settings.");
        return created.front();
    } catch (...) {
        TARN_RETHROW();
    }
}

// No machine is passed along: the service finds the target by the InstanceID inside the text. The
// resource should therefore be an object read from the host and then changed.
void CHvWmiUtilMethods::ModifyVirtualSystemResources(const wmi_invoker_ptr& wmi, const managment_object_ptr& resource) {
    try {
        const std::u16string text = HviGetText(resource);
        RunServiceMethod(wmi, u"ModifyResourceSettings",
                         [&](impl::wmi::CManagmentObject& in) { in.SetStringArray(u"ResourceSettings", &text, 1); });
    } catch (...) {
        TARN_RETHROW();
    }
}

void CHvWmiUtilMethods::RemoveVirtualSystemResources(const wmi_invoker_ptr& wmi, const managment_object_ptr& resource) {
    try {
        // Removal takes a reference to the existing object, not its text as adding and modifying
        // do.
        const std::u16string path = resource->GetRelPath();
        RunServiceMethod(wmi, u"RemoveResourceSettings",
                         [&](impl::wmi::CManagmentObject& in) { in.SetStringArray(u"ResourceSettings", &path, 1); });
    } catch (...) {
        TARN_RETHROW();
    }
}

void CHvWmiUtilMethods::ModifySystemSettings(const wmi_invoker_ptr& wmi, const managment_object_ptr& settings) {
    try {
        const std::u16string text = HviGetText(settings);
        // SystemSettings is a single string, unlike the ResourceSettings arrays of the resource
        // methods.
        RunServiceMethod(wmi, u"ModifySystemSettings",
                         [&](impl::wmi::CManagmentObject& in) { in.SetString(u"SystemSettings", text); });
    } catch (...) {
        TARN_RETHROW();
    }
}

// Turns an object into the CIM DTD 2.0 XML that the management service expects for embedded
// instances. Properties set on the local object reach the host only through this text.
std::u16string CHvWmiUtilMethods::HviGetText(const managment_object_ptr& object) {
    try {
        logging::trace_t trace(hwp_section(), "Getting text from management object.");
        auto source = CreateHelper<IWbemObjectTextSrc>(CLSID_WbemObjectTextSrc, IID_IWbemObjectTextSrc,
                                                       "WbemObjectTextSrc");
        auto context = CreateHelper<IWbemContext>(CLSID_WbemContext, IID_IWbemContext, "WbemContext");
        for (const char16_t* name : {u"IncludeQualifiers", u"IncludeClassOrigin"}) {
            ATL::CComVariant yes(true);
            if (FAILED(context->SetValue(name, 0, &yes))) TARN_THROW("Failed GetText from ManagementObject");
        }
        ATL::CComBSTR text;
        // A null object is tested before it is dereferenced and reports the same error as a failed
        // conversion.
        if (!object || FAILED(source->GetText(0, object->Object(), WMI_OBJ_TEXT_CIM_DTD_2_0, context, &text)))
            TARN_THROW("Failed GetText from ManagementObject");
        // A BSTR may be null for an empty text, and its length is stored separately, so both are
        // handled explicitly.
        std::u16string result(text.m_str ? text.m_str : u"", text.Length());
        trace.ok();
        return result;
    } catch (...) {
        TARN_RETHROW();
    }
}

// Walks from the capabilities of the subtype to those of a primordial pool, then to the settings
// tied to them. Those also describe limits such as minimum and maximum; the one whose InstanceID
// ends with "Default" is the template. Capabilities without such an entry are passed over, and the
// call throws when none is left.
managment_object_ptr CHvWmiUtilMethods::GetDefaultDevice(const wmi_invoker_ptr& wmi, const std::u16string& subType) {
    try {
        enumerator_object_ptr capabilities = wmi->ExecQuery(
            u"SELECT * FROM Msvm_AllocationCapabilities WHERE ResourceSubType = \"" + EscapeWqlDoubleQuoted(subType) +
            u"\"");
        while (managment_object_ptr caps = capabilities->Next()) {
            if (!IsPrimoridalAllocCaps(wmi, caps)) continue;
            enumerator_object_ptr settings = wmi->GetAssociatorsByClass(caps, u"CIM_ResourceAllocationSettingData");
            while (managment_object_ptr setting = settings->Next())
                if (setting->GetString(u"InstanceID").ends_with(u"Default")) return setting;
        }
        TARN_THROW("There is no default device");
    } catch (...) {
        TARN_RETHROW();
    }
}

bool CHvWmiUtilMethods::IsPrimoridalAllocCaps(const wmi_invoker_ptr& wmi, const managment_object_ptr& caps) {
    try {
        managment_object_ptr pool = wmi->GetAssociatorsByClass(caps, u"Msvm_ResourcePool")->Next();
        // Capabilities without a pool are an error and not a "no", so GetDefaultDevice() stops
        // there instead of trying the next ones.
        if (!pool) TARN_THROW("No corresponding resource pool was found.");
        return pool->GetBool(u"Primordial");
    } catch (...) {
        TARN_RETHROW();
    }
}

// The comparison is exact, case included. An empty list answers false without reading the
// resource.
bool CHvWmiUtilMethods::IsDevSubtypeInList(const managment_object_ptr& resource,
                                           const std::vector<std::u16string>& names) {
    try {
        if (names.empty()) return false;
        const std::u16string subType = resource->GetString(u"ResourceSubType");
        for (const auto& name : names)
            if (name == subType) return true;
        return false;
    } catch (...) {
        TARN_RETHROW();
    }
}

// The new instance exists only in this process, with the defaults of its class, until its text is
// handed to the management service.
managment_object_ptr CHvWmiUtilMethods::CreateInstance(const wmi_invoker_ptr& wmi, const std::u16string& className) {
    try {
        managment_object_ptr cls = wmi->GetObject(className);
        managment_object_ptr instance = impl::wmi::CManagmentObject::Create(
            impl::wmi::WbemSpawnInstance(cls->Object(), className), hwp_section());
        instance->SetLogFlag(true);
        return instance;
    } catch (...) {
        TARN_RETHROW();
    }
}

bool CHvWmiUtilMethods::IsVmBusy(const wmi_invoker_ptr& wmi, const std::u16string& vmId) {
    try {
        const auto statuses = OperationalStatus(wmi, vmId);
        // 11 is "In Service", reported while the machine processes a request. Only the main status
        // counts; an empty array means not busy.
        return !statuses.empty() && statuses[0] == 11;
    } catch (...) {
        TARN_RETHROW();
    }
}

std::uint16_t CHvWmiUtilMethods::GetMainOperationalStatus(const wmi_invoker_ptr& wmi, const std::u16string& vmId) {
    try {
        const auto statuses = OperationalStatus(wmi, vmId);
        // 0, "Unknown" in CIM, also stands for a machine that reports no status at all.
        return statuses.empty() ? 0 : statuses[0];
    } catch (...) {
        TARN_RETHROW();
    }
}

std::uint16_t CHvWmiUtilMethods::GetAdditionOperationalStatus(const wmi_invoker_ptr& wmi, const std::u16string& vmId) {
    try {
        const auto statuses = OperationalStatus(wmi, vmId);
        // 0 means that there is no second status.
        return statuses.size() < 2 ? 0 : statuses[1];
    } catch (...) {
        TARN_RETHROW();
    }
}

// Polls the machine until its only status is 2 (OK). Status 3 or 5 in the first place ends the
// wait with an error made from the machine's own descriptions; anything else means another round.
void CHvWmiUtilMethods::WaitAsyncOperation(const wmi_invoker_ptr& wmi, const std::u16string& vmId) {
    try {
        // Created once before the loop, so that its limit, taken from the invoker's TimeOut(),
        // belongs to the whole wait and not to a single poll.
        impl::wmi::CWmiWait wait("the operational status of VM '" + util::WideToUtf8(vmId) + "' to become OK",
                                 impl::wmi::WaitLimitMs(wmi->TimeOut()));
        for (;;) {
            // Queried anew in each round, because a fetched object keeps the values it had when it
            // was read.
            managment_object_ptr vm = GetVmObject(wmi, vmId);
            const std::vector<std::uint16_t> statuses = vm->GetUInt16Array(u"OperationalStatus");
            const std::uint16_t first = statuses.empty() ? 0 : statuses[0];
            if (first == 3 || first == 5) {
                std::u16string joined;
                // Descriptions are joined with ". " and trailing blanks dropped: "A" and "B " give
                // "A. B".
                if (vm->HasProperty(u"StatusDescriptions"))
                    for (const auto& text : vm->GetStringArray(u"StatusDescriptions"))
                        joined += (joined.empty() ? u"" : u". ") + text;
                while (!joined.empty() && joined.back() == u' ') joined.pop_back();
                std::string message = util::WideToUtf8(joined);
                // A machine without descriptions is named by its status.
                if (message.empty())
                    message = first == 3 ? "VM operational status is 'Degraded'."
                                         : "VM operational status is 'PredictiveFailure'.";
                // The second status goes in front as a number: statuses 3 and 32768 give "(32768)
                // " before the text.
                if (statuses.size() == 2) message = "(" + std::to_string(statuses[1]) + ") " + message;
                TARN_THROW(message);
            }
            // A 2 accompanied by a second status isn't enough: 2 with 32768 still means a running
            // operation, so polling goes on.
            if (statuses.size() == 1 && first == 2) return;
            hwp_section().info("Waiting for VM '" + util::WideToUtf8(vm->GetString(u"Name")) +
                               "' complete async operation (Current status code: " + std::to_string(first) +
                               ", Description: '" + "')");
            wait.Pause(kAsyncOperationPollMs, g_asyncPollSleep.load());
        }
    } catch (...) {
        TARN_RETHROW();
    }
}

// Applies to the whole process, and a wait already running uses the new function from its next
// pause. Null removes the replacement.
void SetAsyncOperationPollSleep(async_poll_sleep_t sleep) noexcept { g_asyncPollSleep.store(sleep); }

}  // namespace wmiproxy::methods
