#pragma once
// Host names of IPv6 literal addresses in UNC paths.
#include <string>

namespace win::net {

// "fe80::1%4" -> "fe80--1s4.ipv6-literal.net": an IPv6 address (with an
// optional numeric zone index after "%") lower-cased, ":" replaced by "-", "%"
// by "s", plus the domain that Windows reserves for such names. Any other text
// (empty, a host name, an IPv4 address, a malformed address) comes back
// unchanged. Never throws for a text that is no address.
std::u16string MakeIpv6LiteralHostName(const std::u16string& host);

}  // namespace win::net
