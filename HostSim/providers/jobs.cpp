#include "HostSim/providers/jobs.h"

#include <cstdio>

#include "HostSim/cim/datetime.h"
#include "HostSim/cim/text.h"
#include "Pal/textcodec/textcodec.h"

namespace hostsim {

namespace {

using cim::CimType;
using cim::Value;

// Sets a property when the job class has it.
void Set(cim::Object& o, std::u16string_view name, const Value& v) { o.Put(name, v); }

std::u16string StatusText(std::uint16_t state) {
    switch (state) {
        case job_state::kNew: return u"Job is new";
        case job_state::kStarting: return u"Job is starting";
        case job_state::kRunning: return u"Job is running";
        case job_state::kCompleted: return u"Job completed successfully";
        case job_state::kCompletedWithWarnings: return u"Job completed with warnings";
        case job_state::kTerminated: return u"Job was terminated";
        case job_state::kKilled: return u"Job was killed";
        default: return u"Job failed";
    }
}

bool IsSuccessState(std::uint16_t state) {
    return state == job_state::kCompleted || state == job_state::kCompletedWithWarnings;
}

}  // namespace

std::u16string JobManager::KeyOf(const cim::Namespace& ns, const cim::Object& job) const {
    const Value* id = job.Find(u"InstanceID");
    if (!id || id->IsNull()) return {};
    return cim::FoldCase(ns.Name()) + u"|" + cim::FoldCase(id->AsText());
}

namespace {

// What a machine's "Status" reads while a job changes it; "OK" again once the job ended.
constexpr char16_t kBusyStatus[] = u"Service";

// The computer system an element of a job stands for: itself, or the machine
// whose settings it is. A host shows a machine busy while its settings or
// resources change, not only while the machine itself does: a machine's current
// settings name it by VirtualSystemIdentifier, its resources carry its id in
// their InstanceID ("Microsoft:<id>\\..."). A checkpoint's settings name no
// running machine and leave every machine as it is.
cim::ObjectPtr MachineOf(cim::Namespace& ns, const std::u16string& path) {
    cim::ObjectPtr element = ns.Resolve(path);
    if (!element || element->Def()->IsA(u"CIM_ComputerSystem")) return element;
    std::u16string id;
    if (element->Def()->IsA(u"CIM_VirtualSystemSettingData")) {
        const Value* type = element->Find(u"VirtualSystemType");
        const Value* system = element->Find(u"VirtualSystemIdentifier");
        if (type && !type->IsNull() && !cim::EqualsNoCase(type->AsText(), u"Microsoft:Hyper-V:System:Realized"))
            return nullptr;
        if (system && !system->IsNull() && !system->IsArray()) id = system->AsText();
    } else if (element->Def()->IsA(u"CIM_ResourceAllocationSettingData")) {
        const Value* instance = element->Find(u"InstanceID");
        constexpr std::u16string_view kPrefix = u"Microsoft:";
        if (instance && !instance->IsNull() && !instance->IsArray()) {
            const std::u16string& text = instance->AsText();
            const std::size_t end = text.find(u'\\', kPrefix.size());
            if (text.size() > kPrefix.size() && cim::EqualsNoCase(text.substr(0, kPrefix.size()), kPrefix) &&
                end != std::u16string::npos)
                id = text.substr(kPrefix.size(), end - kPrefix.size());
        }
    }
    if (id.empty() || id.find(u'"') != std::u16string::npos || id.find(u'\\') != std::u16string::npos) return nullptr;
    cim::ObjectPtr machine = ns.Resolve(u"Msvm_ComputerSystem.CreationClassName=\"Msvm_ComputerSystem\",Name=\"" + id +
                                        u"\"");
    return machine;
}

// Sets "Status" of the computer system a job element stands for; other elements keep theirs.
void SetMachineStatus(cim::Namespace& ns, const std::u16string& path, const char16_t* status) {
    cim::ObjectPtr machine = MachineOf(ns, path);
    if (!machine || !machine->Def()->IsA(u"CIM_ComputerSystem") || machine->Def()->FindProperty(u"Status") < 0) return;
    auto changed = machine->Clone();
    if (Failed(changed->Put(u"Status", Value::Text(status)))) return;
    ns.PutInstance(*changed, cim::PutMode::UpdateOnly);
}

}  // namespace

HRESULT JobManager::Start(Request request, std::u16string& jobPath) {
    cim::Namespace& ns = *request.ns;
    auto def = ns.FindClass(request.jobClass);
    if (!def) return wbem::kInvalidClass;
    char id[64];
    std::snprintf(id, sizeof id, "5D0B4E2A-7C31-4F6B-9A8E-%012llX", static_cast<unsigned long long>(++counter_));
    auto job = std::make_shared<cim::Object>(def, cim::Genus::Instance);
    auto now = clock_.WallNow();
    Set(*job, u"InstanceID", Value::Text(pal::textcodec::Utf8ToUtf16(id, pal::textcodec::BadInput::Replace).text));
    Set(*job, u"Caption", Value::Text(request.caption));
    Set(*job, u"Description", Value::Text(request.caption));
    Set(*job, u"ElementName", Value::Text(request.caption));
    Set(*job, u"JobType", Value::Unsigned(CimType::UInt16, request.jobType));
    Set(*job, u"TimeSubmitted", Value::Text(cim::CimDateTime(now), CimType::DateTime));
    Set(*job, u"StartTime", Value::Text(cim::CimDateTime(now), CimType::DateTime));
    Set(*job, u"Cancellable", Value::Boolean(false));
    Set(*job, u"DeleteOnCompletion", Value::Boolean(false));
    Set(*job, u"ErrorCode", Value::Unsigned(CimType::UInt16, 0));
    std::uint16_t first = request.script.steps.empty() ? job_state::kRunning : request.script.steps[0].state;
    Set(*job, u"JobState", Value::Unsigned(CimType::UInt16, first));
    cim::ObjectPtr stored;
    HRESULT hr = ns.PutInstance(*job, cim::PutMode::CreateOnly, &stored);
    if (Failed(hr)) return hr;
    jobPath = stored->Path();

    if (ns.FindClass(u"Msvm_AffectedJobElement")) {
        for (const auto& element : request.affected) {
            auto link = ns.ClassObject(u"Msvm_AffectedJobElement")->SpawnInstance();
            link->Put(u"AffectedElement", Value::Text(element));
            link->Put(u"AffectingElement", Value::Text(jobPath));
            ns.PutInstance(*link, cim::PutMode::CreateOrUpdate);
        }
    }

    Record r;
    r.ns = &ns;
    r.path = stored->KeyPath();
    r.script = std::move(request.script);
    r.effect = std::move(request.effect);
    r.affected = std::move(request.affected);
    r.created = r.stepStart = clock_.Now();
    // A host shows a machine as busy while a job changes it.
    for (const auto& element : r.affected) SetMachineStatus(ns, element, kBusyStatus);
    auto& rec = jobs_[KeyOf(ns, *stored)] = std::move(r);
    Advance(rec, false);
    if (!rec.done) Publish(rec, nullptr);
    return wbem::kOk;
}

void JobManager::Advance(Record& r, bool polled) {
    auto now = clock_.Now();
    while (!r.done && r.step < r.script.steps.size()) {
        const JobStep& s = r.script.steps[r.step];
        bool pollsDone = s.polls == 0 || (polled && r.pollsInStep >= s.polls);
        bool timeDone = now - r.stepStart >= std::chrono::milliseconds(s.delayMs);
        if (!pollsDone || !timeDone) return;
        ++r.step;
        r.pollsInStep = 0;
        r.stepStart = now;
        if (r.step < r.script.steps.size()) Publish(r, nullptr);
    }
    if (r.done) return;
    JobResult result{r.script.finalState, r.script.errorCode, r.script.errorDescription};
    if (IsSuccessState(result.state) && r.effect) r.effect(*r.ns, result);
    for (const auto& element : r.affected) SetMachineStatus(*r.ns, element, u"OK");
    r.done = true;
    Publish(r, &result);
}

void JobManager::Publish(Record& r, const JobResult* final) {
    cim::ObjectPtr current = r.ns->FindInstance(r.path);
    if (!current) {
        r.done = true;
        return;
    }
    auto job = current->Clone();
    std::uint16_t state, percent;
    if (final) {
        state = final->state;
        percent = IsSuccessState(final->state) ? 100 : (r.script.steps.empty() ? 0 : r.script.steps.back().percent);
        Set(*job, u"ErrorCode", Value::Unsigned(CimType::UInt16, final->errorCode));
        Set(*job, u"ErrorDescription",
            final->errorDescription.empty() ? Value::Null(CimType::String) : Value::Text(final->errorDescription));
    } else {
        state = r.script.steps[r.step].state;
        percent = r.script.steps[r.step].percent;
    }
    Set(*job, u"JobState", Value::Unsigned(CimType::UInt16, state));
    Set(*job, u"PercentComplete", Value::Unsigned(CimType::UInt16, percent));
    Set(*job, u"JobStatus", Value::Text(StatusText(state)));
    Set(*job, u"TimeOfLastStateChange", Value::Text(cim::CimDateTime(clock_.WallNow()), CimType::DateTime));
    Set(*job, u"ElapsedTime",
        Value::Text(cim::CimInterval(std::chrono::duration_cast<std::chrono::microseconds>(clock_.Now() - r.created)),
                    CimType::DateTime));
    r.ns->PutInstance(*job, cim::PutMode::UpdateOnly);
}

cim::ObjectPtr JobManager::Poll(cim::Namespace& ns, const cim::ObjectPtr& object) {
    if (!object || object->IsClass()) return object;
    auto it = jobs_.find(KeyOf(ns, *object));
    if (it == jobs_.end()) return object;
    Record& r = it->second;
    if (!r.done) {
        Advance(r, true);
        ++r.pollsInStep;
    }
    cim::ObjectPtr current = ns.FindInstance(r.path);
    return current ? current : object;
}

void JobManager::Tick() {
    for (auto& [key, r] : jobs_)
        if (!r.done) Advance(r, false);
}

HRESULT JobManager::Rescript(cim::Namespace& ns, std::u16string_view jobPath, const JobScript& script) {
    cim::ObjectPtr job = ns.Resolve(jobPath);
    if (!job) return wbem::kNotFound;
    auto it = jobs_.find(KeyOf(ns, *job));
    if (it == jobs_.end()) return wbem::kNotFound;
    Record& r = it->second;
    if (r.done) return wbem::kInvalidOperation;
    r.script = script;
    r.step = 0;
    r.pollsInStep = 0;
    r.stepStart = clock_.Now();
    Advance(r, false);
    if (!r.done) Publish(r, nullptr);
    return wbem::kOk;
}

}  // namespace hostsim
