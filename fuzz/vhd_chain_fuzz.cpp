// Any text as the setting data of a virtual disk and as the InstanceID of a
// storage allocation: the chain's reader gives a parent path or fails with its
// error, and the machine id cut from an InstanceID lies between its first ":"
// and the next "\", and reads as a GUID only in one of its two forms.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Basekit/runtime/guid.h"
#include "KorvoHvWmiProxy/impl/disk_methods.h"
#include "KorvoHvWmiProxy/tarn/tarn_exception.h"

namespace {

using M = wmiproxy::methods::CHvWmiDiskMethods;

void Check(bool ok) {
    if (!ok) std::abort();
}

void CheckMachineId(const std::u16string& instanceId) {
    bool wellFormed = true;
    const std::u16string id = M::StorageVmId(instanceId, wellFormed);
    if (!wellFormed) {
        Check(id.empty());
        const std::size_t colon = instanceId.find(u':');
        Check(colon == std::u16string::npos || instanceId.find(u'\\', colon + 1) == std::u16string::npos);
        return;
    }
    Check(id.find(u'\\') == std::u16string::npos);
    const std::size_t colon = instanceId.find(u':');
    Check(instanceId.compare(colon + 1, id.size() + 1, id + u"\\") == 0);
    try {
        GUID guid;
        util::StringToGuid(id, guid);
        Check(id.size() >= 36 && id.size() <= 38);
    } catch (const std::exception& e) {
        Check(e.what() != nullptr);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Pairs of bytes as UTF-16 units, unpaired surrogates and NULs included.
    std::u16string text;
    for (std::size_t i = 0; i + 1 < size; i += 2) text += static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    try {
        const std::u16string parent = M::VhdParentPath(text);
        // A parent path is the text of a VALUE of the setting data.
        if (!parent.empty()) Check(text.find(u"VALUE") != std::u16string::npos);
    } catch (const tarn::exception& e) {
        Check(!e.Message().empty());
    }
    CheckMachineId(text);
    return 0;
}
