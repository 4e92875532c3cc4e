// The changed byte ranges of a virtual hard disk image since a change-tracking
// id (GetVirtualDiskChanges of Msvm_ImageManagementService, in every
// namespace), from what the host's change tracking recorded.
#include <memory>
#include <string>
#include <vector>

#include "HostSim/providers/change_tracking.h"
#include "HostSim/providers/provider.h"

namespace hostsim {

namespace {

using cim::CimType;
using cim::Value;

// No image at the path.
constexpr std::uint32_t kNoImage = 32779;

std::u16string TextOf(const Value* v) { return v && !v->IsNull() && !v->IsArray() ? v->AsText() : std::u16string(); }

Value Numbers(const std::vector<std::uint64_t>& numbers) {
    std::vector<cim::Scalar> elements;
    for (std::uint64_t n : numbers) elements.emplace_back(n);
    return Value::Array(CimType::UInt64, std::move(elements));
}

// Path, LimitId, ByteOffset and ByteLength (TargetSnapshotId is taken and not
// looked at): the ranges written since the id, merged and clipped to the
// window, and the length of the window they cover. A job script makes it
// answer by a job, which gives no ranges.
HRESULT GetVirtualDiskChanges(MethodContext& c, const std::shared_ptr<ChangeTracking>& tracking) {
    const std::u16string path = TextOf(c.In(u"Path"));
    const std::u16string id = TextOf(c.In(u"LimitId"));
    const Value* offset = c.In(u"ByteOffset");
    const Value* length = c.In(u"ByteLength");
    if (path.empty() || !offset || offset->IsArray() || !length || length->IsArray()) return c.Refuse();
    std::vector<ByteRange> since;
    switch (tracking->ChangesSince(path, id, since)) {
        case ChangeTracking::Lookup::kNoImage: c.SetReturnValue(kNoImage); return wbem::kOk;
        case ChangeTracking::Lookup::kNoId: return c.Refuse();
        case ChangeTracking::Lookup::kFound: break;
    }
    if (c.scripted) return c.StartJob(u"Getting virtual disk changes", {}, [](cim::Namespace&, JobResult&) {});
    const std::uint64_t from = offset->AsUnsigned(), asked = length->AsUnsigned();
    std::vector<ByteRange> ranges = MergeRanges(std::move(since), from, asked);
    const ChangeTracking::Script script = tracking->GetScript();
    std::uint64_t processed = asked;
    if (script.rangesPerAnswer != 0 && ranges.size() > script.rangesPerAnswer) {
        ranges.resize(script.rangesPerAnswer);
        processed = ranges.back().offset + ranges.back().length - from;
    }
    if (script.processed) processed = *script.processed;
    std::vector<std::uint64_t> offsets, lengths;
    for (const auto& r : ranges) {
        offsets.push_back(r.offset);
        lengths.push_back(r.length);
    }
    for (const auto& [name, value] : {std::pair<const char16_t*, Value>{u"ChangedByteOffsets", Numbers(offsets)},
                                      {u"ChangedByteLengths", Numbers(lengths)},
                                      {u"ProcessedByteLength", Value::Unsigned(CimType::UInt64, processed)}})
        if (HRESULT hr = c.SetOut(name, value); Failed(hr)) return hr;
    c.SetReturnValue(method_result::kCompleted);
    return wbem::kOk;
}

}  // namespace

void RegisterDiskChangeMethods(ProviderRegistry& registry, std::shared_ptr<ChangeTracking> tracking) {
    registry.Register(u"", u"Msvm_ImageManagementService", u"GetVirtualDiskChanges",
                      [tracking](MethodContext& c) { return GetVirtualDiskChanges(c, tracking); });
}

}  // namespace hostsim
