#include "Pal/base/ip2string.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "Pal/base/winerror.h"

namespace {
bool IsAddressChar(char16_t c) {
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F') || c == u':' || c == u'.';
}
// The longest text of an IPv6 address: eight groups of four digits, or six
// groups and an IPv4 tail.
constexpr size_t kMaxAddressText = 45;
}  // namespace

NTSTATUS RtlIpv6StringToAddressW(PCWSTR text, PCWSTR* terminator, IN6_ADDR* address) {
    if (!text || !terminator || !address) return STATUS_INVALID_PARAMETER;
    size_t n = 0;
    while (n <= kMaxAddressText && IsAddressChar(text[n])) ++n;
    if (n == 0 || n > kMaxAddressText) return STATUS_INVALID_PARAMETER;
    std::string narrow(text, text + n);
    unsigned char bytes[16];
    if (::inet_pton(AF_INET6, narrow.c_str(), bytes) != 1) return STATUS_INVALID_PARAMETER;
    std::memcpy(address->u.Byte, bytes, 16);
    *terminator = text + n;
    return STATUS_SUCCESS;
}
