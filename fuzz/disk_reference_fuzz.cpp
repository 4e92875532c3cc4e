// The readers of references in a machine's device collection on any text: a
// reference turned into the id of the device it names (a single-key reference
// gives its key value unescaped, any other text comes back as it was), and
// the host disk number at the end of the "DeviceID=" binding of a pass-through
// drive's HostResource entry. The legacy namespace's own readers are
// legacy_disk_reference_fuzz's.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Basekit/runtime/wcase.h"
#include "KorvoHvWmiProxy/impl/disk_methods.h"

using wmiproxy::methods::CHvWmiDiskMethods;
using Cut = CHvWmiDiskMethods::DriveNumberCut;

namespace {

// A key value written into a WMI reference: its backslashes doubled.
std::u16string Escaped(const std::u16string& value) {
    std::u16string out;
    for (char16_t c : value) {
        out += c;
        if (c == u'\\') out += c;
    }
    return out;
}

std::u16string Decimal(std::int32_t n) {
    const std::string text = std::to_string(n);
    return std::u16string(text.begin(), text.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Every byte one code unit, the high ones beyond ASCII.
    std::u16string text;
    for (std::size_t i = 0; i < size; ++i) text += static_cast<char16_t>(data[i] < 0x80 ? data[i] : 0x100 + data[i]);

    // The text itself: without "=", or with another "=" after the first, it is
    // no single-key reference and comes back whole.
    const std::u16string device = CHvWmiDiskMethods::GetDevParentPath(text);
    const std::size_t equals = text.find(u'=');
    if ((equals == std::u16string::npos || text.find(u'=', equals + 1) != std::u16string::npos) && device != text)
        std::abort();
    if (device.size() > text.size()) std::abort();

    // The text as a key value: a single-key reference to it gives it back.
    std::u16string value;
    for (char16_t c : text)
        if (c != u'=') value += c;
    while (!value.empty() && value.front() == u'"') value.erase(0, 1);
    while (!value.empty() && value.back() == u'"') value.pop_back();
    const std::u16string reference =
        u"\\\\HV-HOST01\\root\\virtualization\\v2:Msvm_ResourceAllocationSettingData."
        u"InstanceID=\"" +
        Escaped(value) + u"\"";
    if (CHvWmiDiskMethods::GetDevParentPath(reference) != value) std::abort();

    // The text as a HostResource entry: a number only where a "DeviceID="
    // binding with a backslash is; nothing else is touched.
    std::int32_t number = 0x5A5A5A5A;
    const Cut cut = CHvWmiDiskMethods::HostDriveNumberOf(text, number);
    if (cut == Cut::kFound) {
        if (util::ToUpperW(text).find(u"DEVICEID=") == std::u16string::npos) std::abort();
        if (text.find(u'\\') == std::u16string::npos) std::abort();
    } else if (number != 0x5A5A5A5A) {
        std::abort();
    }

    // A drive's binding built around the text: the number after its last
    // backslash is found whatever the device id before it holds.
    std::int32_t wanted = 0;
    if (size >= 4) std::memcpy(&wanted, data, 4);
    std::u16string id;
    for (char16_t c : text)
        if (c != u'"' && c != u',') id += c;
    const std::u16string entry =
        u"\\\\HV-HOST01\\root\\virtualization\\v2:Msvm_DiskDrive.CreationClassName=\"Msvm_DiskDrive\",DeviceID=\"" +
        Escaped(u"Microsoft:" + id + u"\\" + Decimal(wanted)) + u"\",SystemName=\"HV-HOST01\"";
    number = -1;
    if (CHvWmiDiskMethods::HostDriveNumberOf(entry, number) != Cut::kFound || number != wanted) std::abort();
    return 0;
}
