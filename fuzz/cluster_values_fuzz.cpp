// The readers of a clustered disk's database values, on any bytes as the
// returned bytes of "SharedVolumeStates", "VolumeNames" and "DiskVolumeInfo":
// each gives records that the bytes hold or the format error, and reads
// nothing past the bytes (they lie in a buffer of exactly their size).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Basekit/runtime/exceptions.h"
#include "KorvoViDuzavivededSvc/volumes/cluster_values.h"

namespace {

using namespace win::cluster_volume;

constexpr char kUnexpectedFormat[] = "Failed to parse cluster resource registry value <VolumeNames>: Unexpected format";

bool StartsWith(const std::u16string& text, const std::u16string& prefix) { return text.rfind(prefix, 0) == 0; }

bool EndsWith(const std::u16string& text, const std::u16string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Paths of a string of tokens, or the format error for fewer than `least` of them.
template <class Parse>
void CheckPaths(const std::vector<std::u16string>& tokens, std::size_t least, bool withDevice, Parse parse) {
    try {
        const shared_volume_paths paths = parse(tokens);
        if (tokens.size() < least) std::abort();
        if (!StartsWith(paths.mount_point, u"C:\\ClusterStorage\\") || !EndsWith(paths.mount_point, u"\\"))
            std::abort();
        if (withDevice != !paths.device_path.empty()) std::abort();
        if (withDevice && (paths.device_path != u"\\\\?\\Volume{" + tokens.back() + u"}\\")) std::abort();
    } catch (const exc::runtime_exc_t& e) {
        if (tokens.size() >= least || std::strstr(e.what(), kUnexpectedFormat) == nullptr) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> bytes(data, data + size);
    const std::uint8_t* value = bytes.data();

    // "SharedVolumeStates".
    const std::u16string text = TextOfValue(value, size);
    if (text.size() > size / 2 || text.find(u'\0') != std::u16string::npos) std::abort();
    if (IsSharedVolumeState(value, size) != (text != u"0")) std::abort();

    // "VolumeNames".
    std::size_t units = 0;
    for (const std::u16string& name : SplitVolumeNames(value, size)) {
        if (name.empty() || name.find(u'\0') != std::u16string::npos) std::abort();
        units += name.size() + 1;
        const std::vector<std::u16string> tokens = SplitTokens(name);
        std::u16string joined;
        for (std::size_t i = 0; i < tokens.size(); ++i) joined += (i ? u" " : u"") + tokens[i];
        if (joined != name && joined + u" " != name) std::abort();  // a final space gives no token
        CheckPaths(tokens, 5, true, &SharedVolumeByGuid);
        CheckPaths(tokens, 3, false, &SharedVolumeByMountPoint);
    }
    if (units > size / 2 + 1) std::abort();

    // "DiskVolumeInfo".
    const std::vector<GUID> guids = DiskVolumeGuids(value, size);
    std::uint32_t count = 0;
    for (std::size_t i = 0; i < 4 && i < size; ++i) count |= static_cast<std::uint32_t>(value[i]) << (8 * i);
    if (guids.size() > count) std::abort();
    for (std::size_t i = 0; i < guids.size(); ++i) {
        const std::size_t at = 32 + 40 * i;
        if (at + 16 > size) std::abort();
        const std::uint8_t* g = value + at;
        if (guids[i].Data1 !=
                (static_cast<std::uint32_t>(g[0] | g[1] << 8 | g[2] << 16) | static_cast<std::uint32_t>(g[3]) << 24) ||
            guids[i].Data2 != (g[4] | g[5] << 8) || guids[i].Data3 != (g[6] | g[7] << 8) ||
            std::memcmp(guids[i].Data4, g + 8, 8) != 0)
            std::abort();
    }
    if (guids.size() < count && 32 + 40 * guids.size() + 16 <= size) std::abort();  // a usable entry left out
    return 0;
}
