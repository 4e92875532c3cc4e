// The cleaning of the failover cluster's marks from a machine's notes, on any
// text: it ends, never makes the text longer, and leaves no mark behind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "KorvoHvWmiProxy/impl/vm_methods.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::u16string text;
    for (std::size_t i = 0; i + 1 < size; i += 2) text += static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    using M = wmiproxy::methods::CHvWmiVmMethods;
    const std::u16string cleaned = M::RemoveClusterInvariant(text);
    if (cleaned.size() > text.size()) std::abort();
    if (M::GetLowerInvariant(cleaned).find(u"#cluster-invariant#") != std::u16string::npos) std::abort();
    return 0;
}
