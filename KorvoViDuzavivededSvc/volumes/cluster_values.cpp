#include "KorvoViDuzavivededSvc/volumes/cluster_values.h"

#include <cstring>

#include "Basekit/runtime/exceptions.h"

namespace win::cluster_volume {
namespace {

constexpr char kUnexpectedFormat[] = "Failed to parse cluster resource registry value <VolumeNames>: Unexpected format";

// Entries of "DiskVolumeInfo".
constexpr std::size_t kFirstEntry = 32;
constexpr std::size_t kEntrySize = 40;

char16_t UnitAt(const std::uint8_t* data, std::size_t at) {
    return static_cast<char16_t>(data[at] | (static_cast<unsigned>(data[at + 1]) << 8));
}

// The folder of the tokens [first, end): each token after one space, tokens
// taken over as they are while the name is still empty.
std::u16string FolderName(const std::vector<std::u16string>& tokens, std::size_t first, std::size_t end) {
    std::u16string name;
    for (std::size_t i = first; i < end; ++i) {
        if (name.empty())
            name = tokens[i];
        else
            name += u" " + tokens[i];
    }
    return name;
}

std::u16string MountPointOf(const std::u16string& folder) { return u"C:\\ClusterStorage\\" + folder + u"\\"; }

}  // namespace

std::u16string TextOfValue(const std::uint8_t* data, std::size_t bytes) {
    std::u16string text;
    for (std::size_t at = 0; at + 1 < bytes; at += 2) {
        const char16_t unit = UnitAt(data, at);
        if (unit == u'\0') break;
        text.push_back(unit);
    }
    return text;
}

bool IsSharedVolumeState(const std::uint8_t* data, std::size_t bytes) { return TextOfValue(data, bytes) != u"0"; }

std::vector<std::u16string> SplitVolumeNames(const std::uint8_t* data, std::size_t bytes) {
    std::vector<std::u16string> names;
    std::u16string current;
    for (std::size_t at = 0; at + 1 < bytes; at += 2) {
        const char16_t unit = UnitAt(data, at);
        if (unit != u'\0') {
            current.push_back(unit);
            continue;
        }
        if (!current.empty()) names.push_back(std::move(current));
        current.clear();
    }
    if (!current.empty()) names.push_back(std::move(current));
    return names;
}

std::vector<std::u16string> SplitTokens(const std::u16string& text) {
    std::vector<std::u16string> tokens;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t space = text.find(u' ', start);
        if (space == std::u16string::npos) {
            tokens.push_back(text.substr(start));
            break;
        }
        tokens.push_back(text.substr(start, space - start));
        start = space + 1;
    }
    return tokens;
}

shared_volume_paths SharedVolumeByGuid(const std::vector<std::u16string>& tokens) {
    if (tokens.size() < 5) throw exc::runtime_exc_t(kUnexpectedFormat);
    return {u"\\\\?\\Volume{" + tokens.back() + u"}\\", MountPointOf(FolderName(tokens, 3, tokens.size() - 1))};
}

shared_volume_paths SharedVolumeByMountPoint(const std::vector<std::u16string>& tokens) {
    if (tokens.size() < 3) throw exc::runtime_exc_t(kUnexpectedFormat);
    return {std::u16string(), MountPointOf(FolderName(tokens, 2, tokens.size()))};
}

std::vector<GUID> DiskVolumeGuids(const std::uint8_t* data, std::size_t bytes) {
    std::uint32_t count = 0;
    for (std::size_t i = 0; i < 4 && i < bytes; ++i) count |= static_cast<std::uint32_t>(data[i]) << (8 * i);
    std::vector<GUID> guids;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = kFirstEntry + kEntrySize * i;
        if (at + sizeof(GUID) > bytes) break;  // so are all later entries
        const std::uint8_t* g = data + at;
        GUID guid{};
        guid.Data1 = static_cast<std::uint32_t>(g[0] | g[1] << 8 | g[2] << 16) | static_cast<std::uint32_t>(g[3]) << 24;
        guid.Data2 = static_cast<std::uint16_t>(g[4] | g[5] << 8);
        guid.Data3 = static_cast<std::uint16_t>(g[6] | g[7] << 8);
        std::memcpy(guid.Data4, g + 8, 8);
        guids.push_back(guid);
    }
    return guids;
}

}  // namespace win::cluster_volume
