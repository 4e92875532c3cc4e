// Key-value items as a guest may write them, of any content: the item reader
// gives a name and data, or fails with its error and leaves both outputs as
// they were; the address checks of the data (and of the text itself) agree
// with each other and with the refused beginnings.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "KorvoHvWmiProxy/impl/hv_methods.h"
#include "KorvoHvWmiProxy/tarn/tarn_exception.h"

namespace {

using M = wmiproxy::methods::CHvWmiMethods;

void Check(bool ok) {
    if (!ok) std::abort();
}

void CheckAddresses(const std::u16string& text) {
    const bool v4 = M::IsIpV4Address(text);
    const bool v6 = M::IsIpV6Address(text);
    Check(!(v4 && v6));
    if (text.starts_with(u"0.") || text.starts_with(u"*.")) Check(!v4 && !v6);
    const bool any = M::IsAnyValidIpAddress(text, u";");
    if (v4 || v6) Check(any);
    // An address between delimiters makes the list hold one.
    std::size_t begin = 0;
    for (std::size_t end = text.find(u';'); end != std::u16string::npos; end = text.find(u';', begin)) {
        const std::u16string piece = text.substr(begin, end - begin);
        if (M::IsIpV4Address(piece) || M::IsIpV6Address(piece)) Check(any);
        begin = end + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Pairs of bytes as UTF-16 units, unpaired surrogates and NULs included.
    std::u16string text;
    for (std::size_t i = 0; i + 1 < size; i += 2) text += static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    std::u16string key = u"\uFFFFkey", value = u"\uFFFFvalue";
    try {
        M::ParseKvpString(text, &key, &value);
        CheckAddresses(value);
    } catch (const tarn::exception& e) {
        Check(!e.Message().empty());
        Check(key == u"\uFFFFkey" && value == u"\uFFFFvalue");
    }
    CheckAddresses(text);
    return 0;
}
