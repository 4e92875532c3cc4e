#include "Pal/base/rpcuuid.h"

#include <cstring>
#include <new>

namespace {

int HexValue(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

// The 16 bytes of a UUID in text order: Data1..Data3 most significant byte first.
void TextOrderBytes(const UUID& u, std::uint8_t out[16]) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(u.Data1 >> (24 - 8 * i));
    out[4] = static_cast<std::uint8_t>(u.Data2 >> 8);
    out[5] = static_cast<std::uint8_t>(u.Data2);
    out[6] = static_cast<std::uint8_t>(u.Data3 >> 8);
    out[7] = static_cast<std::uint8_t>(u.Data3);
    std::memcpy(out + 8, u.Data4, 8);
}

bool IsDashPosition(int i) { return i == 8 || i == 13 || i == 18 || i == 23; }

}  // namespace

RPC_STATUS UuidToStringW(const UUID* uuid, RPC_WSTR* stringUuid) {
    if (!stringUuid) return RPC_S_INVALID_STRING_UUID;
    static const char kDigits[] = "0123456789abcdef";
    UUID nil{};
    std::uint8_t bytes[16];
    TextOrderBytes(uuid ? *uuid : nil, bytes);
    auto* text = new (std::nothrow) char16_t[37];
    if (!text) {
        *stringUuid = nullptr;
        return RPC_S_OUT_OF_MEMORY;
    }
    int pos = 0;
    for (int b = 0; b < 16; ++b) {
        if (IsDashPosition(pos)) text[pos++] = u'-';
        text[pos++] = static_cast<char16_t>(kDigits[bytes[b] >> 4]);
        text[pos++] = static_cast<char16_t>(kDigits[bytes[b] & 0xF]);
    }
    text[36] = 0;
    *stringUuid = text;
    return RPC_S_OK;
}

RPC_STATUS RpcStringFreeW(RPC_WSTR* string) {
    if (string) {
        delete[] * string;
        *string = nullptr;
    }
    return RPC_S_OK;
}

RPC_STATUS UuidFromStringW(RPC_WSTR stringUuid, UUID* uuid) {
    if (!uuid) return RPC_S_INVALID_STRING_UUID;
    if (!stringUuid) {
        *uuid = UUID{};
        return RPC_S_OK;
    }
    std::uint8_t bytes[16] = {};
    int b = 0;
    for (int i = 0; i < 36; ++i) {
        const char16_t c = stringUuid[i];
        if (IsDashPosition(i)) {
            if (c != u'-') return RPC_S_INVALID_STRING_UUID;
            continue;
        }
        const int hi = HexValue(c);
        const int lo = hi < 0 ? -1 : HexValue(stringUuid[++i]);
        if (hi < 0 || lo < 0) return RPC_S_INVALID_STRING_UUID;
        bytes[b++] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    if (stringUuid[36] != 0) return RPC_S_INVALID_STRING_UUID;
    UUID out{};
    out.Data1 = static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
                static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3];
    out.Data2 = static_cast<std::uint16_t>(bytes[4] << 8 | bytes[5]);
    out.Data3 = static_cast<std::uint16_t>(bytes[6] << 8 | bytes[7]);
    std::memcpy(out.Data4, bytes + 8, 8);
    *uuid = out;
    return RPC_S_OK;
}
