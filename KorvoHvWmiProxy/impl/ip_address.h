#pragma once
// The family of an address text, as the IP address parser of boost.asio reads
// it: the IPv6 form first (a zone after "%" allowed), then the dotted IPv4
// form. Loopback, link-local and private addresses are addresses like any.
#include <string_view>

namespace wmiproxy::methods {

enum class EIpFamily { None, V4, V6 };

// None for a text that is no address, a text holding a NUL among them (the
// parser would read only the part before it).
EIpFamily IpAddressFamily(std::string_view text);

}  // namespace wmiproxy::methods
