/*
 * Finds the handler of a method and gives handlers their means to answer. Handlers sit in one map
 * under a folded key, and Find walks from the class to its bases. A running handler reads with In,
 * then answers through SetReturnValue and SetOut, Refuse or StartJob; a job's effect reports
 * failure through FailJob.
 */
#include "HostSim/providers/provider.h"

#include "HostSim/cim/path.h"
#include "HostSim/cim/text.h"

namespace hostsim {

namespace {

// Register and Find both build keys here, so lookups ignore case.
std::u16string Key(std::u16string_view ns, std::u16string_view cls, std::u16string_view method) {
    return cim::FoldCase(cim::NamespaceOfPath(ns)) + u"|" + cim::FoldCase(cls) + u"|" + cim::FoldCase(method);
}

}  // namespace

const cim::Value* MethodContext::In(std::u16string_view name) const {
    if (!in) return nullptr;
    const cim::Value* v = in->Find(name);
    return v && !v->IsNull() ? v : nullptr;
}

void MethodContext::SetReturnValue(std::uint32_t value) {
    // Without out-parameters the value is dropped silently, whereas SetOut returns an error.
    if (out) out->Put(u"ReturnValue", cim::Value::Unsigned(cim::CimType::UInt32, value));
}

HRESULT MethodContext::SetOut(std::u16string_view name, const cim::Value& value) {
    if (!out) return wbem::kInvalidMethodParameters;
    return out->Put(name, value);
}

HRESULT MethodContext::StartJob(std::u16string caption, std::vector<std::u16string> affected,
                                JobManager::Effect effect) {
    JobManager::Request r;
    r.ns = &ns;
    r.caption = std::move(caption);
    r.affected = std::move(affected);
    r.effect = std::move(effect);
    r.script = jobScript;
    std::u16string path;
    HRESULT hr = jobs.Start(std::move(r), path);
    if (Failed(hr)) return hr;
    // A method that declares no Job parameter still starts its job.
    if (out && out->Def()->FindProperty(u"Job") >= 0) {
        hr = SetOut(u"Job", cim::Value::Text(path));
        if (Failed(hr)) return hr;
    }
    SetReturnValue(method_result::kJobStarted);
    return wbem::kOk;
}

HRESULT MethodContext::Refuse(std::uint32_t why) {
    SetReturnValue(why);
    // The call itself succeeds; the refusal travels in ReturnValue.
    return wbem::kOk;
}

void FailJob(JobResult& outcome, const char16_t* why) {
    outcome.state = job_state::kException;
    outcome.errorCode = static_cast<std::uint16_t>(method_result::kFailed);
    outcome.errorDescription = why;
}

void ProviderRegistry::Register(std::u16string_view nameSpace, std::u16string_view className,
                                std::u16string_view method, MethodHandler handler) {
    // A second registration under the same key replaces the first.
    handlers_[Key(nameSpace, className, method)] = std::move(handler);
}

const MethodHandler* ProviderRegistry::Find(std::u16string_view nameSpace, const cim::ClassDef& cls,
                                            std::u16string_view method) const {
    auto lookup = [&](std::u16string_view className) -> const MethodHandler* {
        // The exact namespace goes before the empty one, but both are tried per class: a class's
        // own handler for every namespace beats a base's handler for this one.
        for (std::u16string_view ns : {nameSpace, std::u16string_view()}) {
            auto it = handlers_.find(Key(ns, className, method));
            // The pointer refers into the map, where adding other keys does not move it.
            if (it != handlers_.end()) return &it->second;
        }
        return nullptr;
    };
    if (auto* h = lookup(cls.name)) return h;
    // The nearest superclass wins only if derivation lists it first.
    for (const auto& base : cls.derivation)
        if (auto* h = lookup(base)) return h;
    return nullptr;
}

}  // namespace hostsim
