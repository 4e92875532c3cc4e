#include "Basekit/net/ipv6_literal.h"

#include <windows.h>

namespace win::net {

namespace {

bool IsIpv6Address(const std::u16string& host) {
    IN6_ADDR address{};
    PCWSTR end = nullptr;
    if (host.empty() || RtlIpv6StringToAddressW(host.c_str(), &end, &address) != STATUS_SUCCESS) return false;
    const PCWSTR last = host.c_str() + host.size();
    if (end == last) return true;
    // A zone index: "%" and decimal digits to the end.
    if (*end != u'%' || end + 1 == last) return false;
    for (PCWSTR p = end + 1; p != last; ++p)
        if (*p < u'0' || *p > u'9') return false;
    return true;
}

}  // namespace

std::u16string MakeIpv6LiteralHostName(const std::u16string& host) {
    if (!IsIpv6Address(host)) return host;
    std::u16string out;
    out.reserve(host.size() + 17);
    for (char16_t c : host) {
        if (c == u':')
            out += u'-';
        else if (c == u'%')
            out += u's';
        else if (c >= u'A' && c <= u'Z')
            out += static_cast<char16_t>(c - u'A' + u'a');
        else
            out += c;
    }
    out += u".ipv6-literal.net";
    return out;
}

}  // namespace win::net
