/*
 * Turns GUIDs into braced text and back through the system's RPC functions. The narrow forms are
 * made from the wide one, so the layout is decided in one place.
 */
#include "Basekit/runtime/guid.h"

#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/unicode.h"

namespace util {

std::u16string GuidToWideString(const GUID& guid) {
    RPC_WSTR text = nullptr;
    if (UuidToStringW(&guid, &text) != RPC_S_OK || !text) return {};
    std::u16string out = u"{";
    out += text;
    out += u"}";
    // The system allocated this text, so it is released here, after it was copied.
    RpcStringFreeW(&text);
    return out;
}

std::string GuidToString(const GUID& guid) { return WideToAnsi(GuidToWideString(guid)); }

std::string UuidToString(const GUID& guid) { return GuidToString(guid); }

void StringToGuid(const std::u16string& text, GUID& guid) {
    std::u16string copy = text;
    // At most one brace is removed at each end, so a doubled pair stays malformed; a lone "{" is
    // passed on as it is.
    if (copy.size() >= 2) {
        if (copy.front() == u'{') copy.erase(0, 1);
        if (!copy.empty() && copy.back() == u'}') copy.pop_back();
    }
    // The system reads up to the first NUL; a text that goes on past one is no GUID.
    const RPC_STATUS status = copy.find(u'\0') == std::u16string::npos ? UuidFromStringW(copy.data(), &guid)
                                                                       : RPC_S_INVALID_STRING_UUID;
    if (status != RPC_S_OK)
        throw exc::win_sys_exc_t("Failed to convert string [%1] to UUID.", WideToAnsiNoThrow(text),
                                 static_cast<std::uint32_t>(status));
}

}  // namespace util
