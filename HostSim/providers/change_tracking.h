#pragma once
// What the host's resilient change tracking knows of each virtual hard disk
// image: its change-tracking ids in the order they were made (one per
// reference point) and the byte ranges written after each. The snapshot
// families add the ids, tests write the ranges as a guest would, and the image
// service answers what changed since an id. Thread-safe.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hostsim {

struct ByteRange {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    bool operator==(const ByteRange&) const = default;
};

class ChangeTracking {
public:
    // How the next answers of the image service go: at most `rangesPerAnswer`
    // ranges each (0: all), the answer then covering the window up to the end
    // of its last range; `processed` replaces the covered length reported.
    struct Script {
        std::uint32_t rangesPerAnswer = 0;
        std::optional<std::uint64_t> processed;
    };

    // A new id of the image (its path compared without case); what is
    // written from now on is written after it.
    void AddId(std::u16string_view path, const std::u16string& id);
    // Ranges written on the image now.
    void Write(std::u16string_view path, const std::vector<ByteRange>& ranges);

    enum class Lookup { kFound, kNoImage, kNoId };
    // The ranges written after the id, merged (overlapping and touching ones
    // joined), in order of offset.
    Lookup ChangesSince(std::u16string_view path, std::u16string_view id, std::vector<ByteRange>& out) const;
    // The ids of the image, oldest first.
    std::vector<std::u16string> Ids(std::u16string_view path) const;

    void SetScript(const Script& script);
    Script GetScript() const;

private:
    struct Epoch {
        std::u16string id;
        std::vector<ByteRange> written;
    };
    struct Image {
        std::vector<Epoch> epochs;
    };

    mutable std::mutex lock_;
    std::map<std::u16string, Image> images_;  // folded path -> image
    Script script_;
};

// Merges overlapping and touching ranges and clips them to [offset, offset + length).
std::vector<ByteRange> MergeRanges(std::vector<ByteRange> ranges, std::uint64_t offset, std::uint64_t length);

}  // namespace hostsim
