#include "HostSim/providers/change_tracking.h"

#include <algorithm>

#include "HostSim/cim/text.h"

namespace hostsim {

namespace {

std::u16string KeyOf(std::u16string_view path) {
    std::u16string key = cim::FoldCase(path);
    for (char16_t& c : key)
        if (c == u'/') c = u'\\';
    return key;
}

}  // namespace

void ChangeTracking::AddId(std::u16string_view path, const std::u16string& id) {
    std::lock_guard<std::mutex> guard(lock_);
    images_[KeyOf(path)].epochs.push_back({id, {}});
}

void ChangeTracking::Write(std::u16string_view path, const std::vector<ByteRange>& ranges) {
    std::lock_guard<std::mutex> guard(lock_);
    Image& image = images_[KeyOf(path)];
    // Writes before the first id are no change after any id.
    if (image.epochs.empty()) return;
    auto& written = image.epochs.back().written;
    written.insert(written.end(), ranges.begin(), ranges.end());
}

ChangeTracking::Lookup ChangeTracking::ChangesSince(std::u16string_view path, std::u16string_view id,
                                                    std::vector<ByteRange>& out) const {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = images_.find(KeyOf(path));
    if (it == images_.end()) return Lookup::kNoImage;
    const auto& epochs = it->second.epochs;
    auto from = std::find_if(epochs.begin(), epochs.end(), [&](const Epoch& e) { return cim::EqualsNoCase(e.id, id); });
    if (from == epochs.end()) return Lookup::kNoId;
    std::vector<ByteRange> all;
    for (auto e = from; e != epochs.end(); ++e) all.insert(all.end(), e->written.begin(), e->written.end());
    out = MergeRanges(std::move(all), 0, UINT64_MAX);
    return Lookup::kFound;
}

std::vector<std::u16string> ChangeTracking::Ids(std::u16string_view path) const {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<std::u16string> ids;
    auto it = images_.find(KeyOf(path));
    if (it != images_.end())
        for (const auto& e : it->second.epochs) ids.push_back(e.id);
    return ids;
}

void ChangeTracking::SetScript(const Script& script) {
    std::lock_guard<std::mutex> guard(lock_);
    script_ = script;
}

ChangeTracking::Script ChangeTracking::GetScript() const {
    std::lock_guard<std::mutex> guard(lock_);
    return script_;
}

std::vector<ByteRange> MergeRanges(std::vector<ByteRange> ranges, std::uint64_t offset, std::uint64_t length) {
    const std::uint64_t end = length > UINT64_MAX - offset ? UINT64_MAX : offset + length;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;  // [begin, end)
    for (const auto& r : ranges) {
        if (r.length == 0) continue;
        const std::uint64_t rEnd = r.length > UINT64_MAX - r.offset ? UINT64_MAX : r.offset + r.length;
        const std::uint64_t b = std::max(r.offset, offset), e = std::min(rEnd, end);
        if (b < e) spans.emplace_back(b, e);
    }
    std::sort(spans.begin(), spans.end());
    std::vector<ByteRange> merged;
    for (const auto& [b, e] : spans) {
        if (!merged.empty() && b <= merged.back().offset + merged.back().length) {
            const std::uint64_t lastEnd = merged.back().offset + merged.back().length;
            if (e > lastEnd) merged.back().length = e - merged.back().offset;
        } else {
            merged.push_back({b, e - b});
        }
    }
    return merged;
}

}  // namespace hostsim
