// The texts a caller gives the share and volume commands: an "smbPath" as the
// share commands split it and join it to a share's local path, and a
// "deviceId" as the volume search reads its GUID. Whatever the text: a split
// path names a server (or scope) and a share, each one component without a
// separator, and the local path is the share's folder with exactly those
// components below it; a path that names no share fails with its text; a
// device id gives a GUID only when it holds "Volume", and that GUID read back
// from its own device path.
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Basekit/runtime/guid.h"
#include "Basekit/runtime/runtime_exc.h"
#include "KorvoHvWmiProxy/impl/host_methods.h"
#include "fuzz/quiet_log.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

bool Component(const std::u16string& part) {
    return !part.empty() && part.find_first_of(u"\\/") == std::u16string::npos;
}

void SmbPath(const std::u16string& text) {
    using wmiproxy::methods::SSmbPathParts;
    SSmbPathParts parts;
    try {
        parts = wmiproxy::methods::SplitSmbPath(text);
    } catch (const exc::runtime_exc_t& e) {
        Check(std::string(e.what()).find("Failed to extract share folder from the specified path '") == 0);
        return;
    }
    Check(Component(parts.scope) && Component(parts.share));
    std::u16string expected = u"D:\\Shares\\VMs";
    for (const auto& part : parts.rest) {
        Check(Component(part));
        expected += u"\\" + part;
    }
    Check(wmiproxy::methods::JoinLocalPath(u"D:\\Shares\\VMs", parts.rest) == expected);
    // The same share, named again in the plain form, splits the same way.
    if (parts.scope != u"?") {
        std::u16string again = u"\\\\" + parts.scope + u"\\" + parts.share;
        for (const auto& part : parts.rest) again += u"\\" + part;
        const SSmbPathParts reread = wmiproxy::methods::SplitSmbPath(again);
        Check(reread.scope == parts.scope && reread.share == parts.share && reread.rest == parts.rest);
    }
}

void DeviceId(const std::u16string& text) {
    GUID guid{};
    if (!wmiproxy::methods::ParseVolumeGuid(text, &guid)) return;
    Check(text.find(u"Volume") != std::u16string::npos);
    GUID again{};
    Check(wmiproxy::methods::ParseVolumeGuid(u"\\\\?\\Volume" + util::GuidToWideString(guid) + u"\\", &again));
    Check(std::memcmp(&guid, &again, sizeof guid) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = (fuzz::DropLogEntries(), true);
    (void)quiet;
    // Pairs of bytes as UTF-16 units, unpaired surrogates and NULs included.
    std::u16string text;
    for (std::size_t i = 0; i + 1 < size; i += 2) text += static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    SmbPath(text);
    DeviceId(text);
    return 0;
}
