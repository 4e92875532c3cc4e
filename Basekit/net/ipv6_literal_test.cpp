#include <gtest/gtest.h>

#include <string>

#include "Basekit/net/ipv6_literal.h"

TEST(Ipv6Literal, AddressesBecomeUncHostNames) {
    const std::pair<const char16_t*, const char16_t*> cases[] = {
        {u"fe80::1", u"fe80--1.ipv6-literal.net"},
        {u"FE80::ABCD:1%12", u"fe80--abcd-1s12.ipv6-literal.net"},
        {u"::1", u"--1.ipv6-literal.net"},
        {u"2001:DB8:0:0:0:0:0:1", u"2001-db8-0-0-0-0-0-1.ipv6-literal.net"},
        {u"::ffff:192.0.2.1", u"--ffff-192.0.2.1.ipv6-literal.net"},
    };
    for (const auto& [host, name] : cases) EXPECT_EQ(win::net::MakeIpv6LiteralHostName(host), name);
}

TEST(Ipv6Literal, AnythingElseComesBackUnchanged) {
    const char16_t* unchanged[] = {
        u"",
        u"HOST01",
        u"host.example.test",
        u"192.0.2.1",
        u"fe80::1%",      // zone index missing
        u"fe80::1%eth0",  // zone index not numeric
        u"fe80::1%1%2",
        u"[fe80::1]",
        u"fe80::1 ",
        u"1:2:3:4:5:6:7:8:9",
        u"12345::1",
        u"Cafe",  // hexadecimal letters alone are no address
        u"fe80:::1",
        u"\u00E4::1",
    };
    for (const char16_t* host : unchanged) EXPECT_EQ(win::net::MakeIpv6LiteralHostName(host), host);
}
