// Behaviours every Hyper-V family shares: changing the state of a virtual
// machine, and changing system and resource settings given as CIM-XML text.
#include <string>
#include <vector>

#include "HostSim/cim/cimxml.h"
#include "HostSim/cim/datetime.h"
#include "HostSim/cim/text.h"
#include "HostSim/providers/placement.h"
#include "HostSim/providers/provider.h"

namespace hostsim {

namespace {

using cim::CimType;
using cim::Value;

// Virtual machine states (EnabledState / RequestedState).
constexpr std::uint16_t kRunning = 2;
constexpr std::uint16_t kOff = 3;
// Shut down, reboot and reset (4, 10, 11) are requests only: no row of Transitions stores them as
// a result or accepts them as a starting state.
constexpr std::uint16_t kShutDown = 4;
constexpr std::uint16_t kSaved = 6;
constexpr std::uint16_t kPaused = 9;
constexpr std::uint16_t kReboot = 10;
constexpr std::uint16_t kReset = 11;

// One accepted request. `result` is the state the machine ends in and can differ from the code
// asked for: a request of 4 (shut down) stores 3 (off), and 10 (reboot) stores 2 (running).
struct Transition {
    std::uint16_t requested;
    std::uint16_t result;
    std::vector<std::uint16_t> from;
    const char16_t* caption;
};

// Built on the first call and shared afterwards, so pointers to its rows stay valid. A state is
// listed in its own row's `from` nowhere: asking a running machine to start is refused, not
// answered as already done.
const std::vector<Transition>& Transitions() {
    static const std::vector<Transition> t = {
        {kRunning, kRunning, {kOff, kSaved, kPaused}, u"Start Virtual Machine"},
        {kOff, kOff, {kRunning, kSaved, kPaused}, u"Turn Off Virtual Machine"},
        {kShutDown, kOff, {kRunning}, u"Shut Down Virtual Machine"},
        {kSaved, kSaved, {kRunning, kPaused}, u"Save Virtual Machine"},
        {kPaused, kPaused, {kRunning}, u"Pause Virtual Machine"},
        {kReboot, kRunning, {kRunning}, u"Restart Virtual Machine"},
        {kReset, kRunning, {kRunning}, u"Reset Virtual Machine"},
    };
    return t;
}

// Judges the request at once against the table and the machine's present state, then leaves the
// change itself to a job. Refusals are method return values, so the call still answers kOk; only a
// call without a target object fails as a call.
HRESULT RequestStateChange(MethodContext& c) {
    if (!c.target) return wbem::kInvalidParameter;
    const Value* requested = c.In(u"RequestedState");
    const Transition* t = nullptr;
    if (requested)
        for (const auto& x : Transitions())
            if (x.requested == requested->AsUnsigned()) t = &x;
    // A missing argument and a code without a row both end here.
    if (!t) {
        c.SetReturnValue(method_result::kInvalidParameter);
        return wbem::kOk;
    }
    const Value* current = c.target->Find(u"EnabledState");
    // A missing or null state reads as 0, which no row accepts, so each known request on such a
    // machine ends in kInvalidState.
    std::uint16_t state = current && !current->IsNull() ? static_cast<std::uint16_t>(current->AsUnsigned()) : 0;
    bool allowed = false;
    for (auto f : t->from) allowed = allowed || f == state;
    if (!allowed) {
        c.SetReturnValue(method_result::kInvalidState);
        return wbem::kOk;
    }
    // The job gets the path and looks the machine up again, because it may be gone by the time the
    // job runs. The clock is held by plain pointer and must outlive the job.
    std::u16string path = c.target->Path();
    std::uint16_t result = t->result;
    const Clock* clock = &c.clock;
    return c.StartJob(t->caption, {path}, [path, result, clock](cim::Namespace& ns, JobResult& outcome) {
        cim::ObjectPtr vm = ns.Resolve(path);
        if (!vm) return FailJob(outcome, u"The virtual machine no longer exists.");
        auto changed = vm->Clone();
        changed->Put(u"EnabledState", Value::Unsigned(CimType::UInt16, result));
        // Both properties get the end state, not the code asked for: after a reboot request of 10,
        // RequestedState reads 2.
        changed->Put(u"RequestedState", Value::Unsigned(CimType::UInt16, result));
        changed->Put(u"TimeOfLastStateChange", Value::Text(cim::CimDateTime(clock->WallNow()), CimType::DateTime));
        // A pause keeps the uptime reached, while turning off, shutting down and saving set it to
        // 0.
        if (result != kRunning && result != kPaused)
            changed->Put(u"OnTimeInMilliseconds", Value::Unsigned(CimType::UInt64, 0));
        ns.PutInstance(*changed, cim::PutMode::UpdateOnly);
    });
}

// A settings object given as CIM-XML text, with the names of the properties it sets.
struct Change {
    // Taken from the stored object, so the job can find it again without the text.
    std::u16string path;
    cim::MutableObjectPtr given;
    // Only these are copied on a change, so properties the text leaves out keep their stored
    // values.
    std::vector<std::u16string> names;
};

// False when the text does not read, is not of `baseClass`, lacks a key or names no stored object.
// `out` may then be partly filled and must not be used.
bool ReadChange(cim::Namespace& ns, const std::u16string& text, std::u16string_view baseClass, Change& out) {
    cim::InstanceText parsed;
    std::string error;
    if (!cim::ReadInstanceText(text, parsed, error)) return false;
    auto resolve = [&ns](std::u16string_view n) { return ns.FindClass(n); };
    if (Failed(cim::BuildInstance(parsed, resolve, out.given))) return false;
    if (!out.given->Def()->IsA(baseClass) || !out.given->KeysComplete()) return false;
    cim::ObjectPtr stored = ns.FindInstance(out.given->KeyPath());
    if (!stored) return false;
    out.path = stored->Path();
    for (const auto& p : parsed.properties) {
        // The index test comes first because PropertyAt needs a valid index. Properties unknown to
        // the class, system properties and keys are passed over without failing the text; the keys
        // only serve to find the object.
        int i = out.given->Def()->FindProperty(p.name);
        if (i < 0 || cim::Object::IsSystemProperty(p.name) || out.given->PropertyAt(static_cast<std::size_t>(i)).key)
            continue;
        out.names.push_back(p.name);
    }
    return true;
}

// Merges into the object as it is when the job runs, so values written to other properties since
// the request are kept.
void ApplyChange(cim::Namespace& ns, const Change& change, JobResult& outcome) {
    cim::ObjectPtr stored = ns.Resolve(change.path);
    if (!stored) return FailJob(outcome, u"The object to change no longer exists.");
    auto merged = stored->Clone();
    for (const auto& name : change.names) {
        const Value* v = change.given->Find(name);
        if (v) merged->Put(name, *v);
    }
    ns.PutInstance(*merged, cim::PutMode::UpdateOnly);
}

HRESULT ModifySystemSettings(MethodContext& c) {
    const Value* text = c.In(u"SystemSettings");
    Change change;
    if (!text || text->IsArray() || !ReadChange(c.ns, text->AsText(), u"CIM_VirtualSystemSettingData", change)) {
        c.SetReturnValue(method_result::kInvalidParameter);
        return wbem::kOk;
    }
    return c.StartJob(u"Modifying system settings", {change.path},
                      [change](cim::Namespace& ns, JobResult& outcome) { ApplyChange(ns, change, outcome); });
}

// Every text must read and every merged result must pass the placement check before a job starts,
// so one bad element refuses the whole request.
HRESULT ModifyResourceSettings(MethodContext& c, const std::shared_ptr<ImageStore>& images) {
    const Value* texts = c.In(u"ResourceSettings");
    std::vector<Change> changes;
    if (texts && texts->IsArray()) {
        for (const auto& e : texts->Elements()) {
            Change change;
            if (!ReadChange(c.ns, std::get<std::u16string>(e), u"CIM_ResourceAllocationSettingData", change)) {
                // Emptying the list sends a bad element down the same refusal as a missing or
                // empty array.
                changes.clear();
                break;
            }
            changes.push_back(std::move(change));
        }
    }
    if (changes.empty()) {
        c.SetReturnValue(method_result::kInvalidParameter);
        return wbem::kOk;
    }
    // Each change as the settings would then be.
    for (const auto& ch : changes) {
        const cim::ObjectPtr stored = c.ns.Resolve(ch.path);
        auto merged = stored->Clone();
        for (const auto& name : ch.names)
            if (const Value* v = ch.given->Find(name)) merged->Put(name, *v);
        const Value* was = stored->Find(u"HostResource");
        const Value* now = merged->Find(u"HostResource");
        // Changing only other properties leaves `now` equal to `was`, so no image is demanded; a
        // first HostResource, or a different one, counts as new.
        const bool newImage = now && !(was && *was == *now);  // a changed image must be there
        if (const std::uint32_t refused = PlacementRefusal(c.ns, *merged, {}, *images, newImage))
            return c.Refuse(refused);
    }
    std::vector<cim::Scalar> paths;
    std::vector<std::u16string> affected;
    for (const auto& ch : changes) {
        paths.emplace_back(ch.path);
        affected.push_back(ch.path);
    }
    // The output is filled only where the method's class declares it.
    if (c.out && c.out->Def()->FindProperty(u"ResultingResourceSettings") >= 0) {
        HRESULT hr = c.SetOut(u"ResultingResourceSettings", Value::Array(CimType::String, std::move(paths)));
        if (Failed(hr)) return hr;
    }
    return c.StartJob(u"Modifying resource settings", std::move(affected),
                      [changes](cim::Namespace& ns, JobResult& outcome) {
                          // An object that has gone fails the job, but the loop still goes on to
                          // the remaining changes.
                          for (const auto& ch : changes) ApplyChange(ns, ch, outcome);
                      });
}

}  // namespace

void RegisterGenericMethods(ProviderRegistry& registry, std::shared_ptr<ImageStore> images) {
    registry.Register(u"", u"Msvm_ComputerSystem", u"RequestStateChange", RequestStateChange);
    registry.Register(u"", u"Msvm_VirtualSystemManagementService", u"ModifySystemSettings", ModifySystemSettings);
    registry.Register(u"", u"Msvm_VirtualSystemManagementService", u"ModifyResourceSettings",
                      [images](MethodContext& c) { return ModifyResourceSettings(c, images); });
}

}  // namespace hostsim
