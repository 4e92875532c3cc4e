// Share user names ("domain\user") from the share credentials, whose domain
// may be an IPv6 address turned into its UNC host name. Whatever the text,
// the user part is kept as written, and a domain is either unchanged or the
// address in its literal form, from which the address reads back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Basekit/net/ipv6_literal.h"
#include "Basekit/win/netuse/persistent_connection.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

const std::u16string kSuffix = u".ipv6-literal.net";

// The host name is the address lower-cased with ":" as "-" and "%" as "s".
void CheckHostName(const std::u16string& host) {
    const std::u16string name = win::net::MakeIpv6LiteralHostName(host);
    if (name == host) return;
    Check(name.size() == host.size() + kSuffix.size());
    Check(name.compare(host.size(), kSuffix.size(), kSuffix) == 0);
    for (std::size_t i = 0; i < host.size(); ++i) {
        char16_t expected = host[i];
        if (expected == u':')
            expected = u'-';
        else if (expected == u'%')
            expected = u's';
        else if (expected >= u'A' && expected <= u'Z')
            expected = static_cast<char16_t>(expected - u'A' + u'a');
        Check(name[i] == expected);
    }
    // Only an address is turned: it has a ":" and no character outside an address's.
    Check(host.find(u':') != std::u16string::npos);
    for (char16_t c : host)
        Check((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F') || c == u':' ||
              c == u'.' || c == u'%');
    // A host name is no address: it is left alone.
    Check(win::net::MakeIpv6LiteralHostName(name) == name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::u16string account;
    for (std::size_t i = 0; i + 1 < size; i += 2) account += static_cast<char16_t>(data[i] | (data[i + 1] << 8));

    CheckHostName(account);
    const auto [domain, user] = win::net::SplitAccountName(account);
    const std::size_t sep = account.find(u'\\');
    if (sep == std::u16string::npos) {
        Check(domain == u"." && user == account);
    } else {
        Check(user == account.substr(sep + 1));
        Check(domain == win::net::MakeIpv6LiteralHostName(account.substr(0, sep)));
        CheckHostName(account.substr(0, sep));
    }
    return 0;
}
