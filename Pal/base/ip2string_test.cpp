#include <gtest/gtest.h>

#include <string>

#include <windows.h>

TEST(Ip2String, ReadsTheAddressAndStopsAfterIt) {
    struct Case {
        const char16_t* text;
        bool ok;
        size_t consumed;
        std::uint8_t first, last;
    };
    const Case cases[] = {
        {u"::1", true, 3, 0x00, 0x01},
        {u"fe80::1%12", true, 7, 0xfe, 0x01},
        {u"FE80::ABCD", true, 10, 0xfe, 0xcd},
        {u"2001:db8::ff00:42:8329 rest", true, 22, 0x20, 0x29},
        {u"::ffff:192.0.2.128", true, 18, 0x00, 0x80},
        {u"1:2:3:4:5:6:7:8", true, 15, 0x00, 0x08},
        {u"", false, 0, 0, 0},
        {u"host.example", false, 0, 0, 0},
        {u"192.0.2.1", false, 0, 0, 0},
        {u"1:2:3:4:5:6:7:8:9", false, 0, 0, 0},
        {u"12345::", false, 0, 0, 0},
        {u"1:::2", false, 0, 0, 0},
        {u"%1", false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text)));
        IN6_ADDR addr{};
        PCWSTR end = nullptr;
        const NTSTATUS st = RtlIpv6StringToAddressW(c.text, &end, &addr);
        if (!c.ok) {
            EXPECT_EQ(st, STATUS_INVALID_PARAMETER);
            continue;
        }
        ASSERT_EQ(st, STATUS_SUCCESS);
        EXPECT_EQ(end, c.text + c.consumed);
        EXPECT_EQ(addr.u.Byte[0], c.first);
        EXPECT_EQ(addr.u.Byte[15], c.last);
    }
}
