// The readers of the legacy disk commands on any text: a drive's position
// read as a stream reads a number, the host disk number after the first
// backslash of a "DeviceID=" binding and the machine id cut out of an image's
// InstanceID. The reference reader both namespaces share is
// disk_reference_fuzz's.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Basekit/runtime/wcase.h"
#include "KorvoHvWmiProxy/impl/v1_methods.h"

using wmiproxy::methods::CHvWmiV1Methods;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Every byte one code unit, the high ones beyond ASCII.
    std::u16string text;
    for (std::size_t i = 0; i < size; ++i) text += static_cast<char16_t>(data[i] < 0x80 ? data[i] : 0x100 + data[i]);

    const std::uint32_t position = CHvWmiV1Methods::StreamNumber(text);
    // No leading digit (after blanks and a sign) reads as 0.
    std::size_t first = text.find_first_not_of(u" \t\n\r\f\v");
    if (first != std::u16string::npos && (text[first] == u'+' || text[first] == u'-')) ++first;
    if ((first == std::u16string::npos || first >= text.size() || text[first] < u'0' || text[first] > u'9') &&
        position != 0)
        std::abort();

    std::int32_t number = -1;
    if (CHvWmiV1Methods::HostDriveNumberOf(text, number)) {
        if (util::ToUpperW(text).find(u"DEVICEID=") == std::u16string::npos) std::abort();
        if (text.find(u'\\') == std::u16string::npos) std::abort();
    } else if (number != -1) {
        std::abort();
    }

    bool wellFormed = false;
    const std::u16string vmId = CHvWmiV1Methods::VmIdOfImage(text, wellFormed);
    if (wellFormed) {
        const std::size_t colon = text.find(u':');
        if (colon == std::u16string::npos || text.compare(colon + 1, vmId.size(), vmId) != 0) std::abort();
        if (vmId.find(u'\\') != std::u16string::npos || text[colon + 1 + vmId.size()] != u'\\') std::abort();
    } else if (!vmId.empty()) {
        std::abort();
    }
    return 0;
}
