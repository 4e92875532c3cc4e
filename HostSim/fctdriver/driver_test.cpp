#include "HostSim/fctdriver/driver.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using hostsim::fct::Driver;

std::string U32(std::uint32_t v) {
    std::string out;
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return out;
}

std::string NtPath(std::u16string_view dos, std::size_t extraLength = 0) {
    std::u16string text = u"\\??\\" + std::u16string(dos);
    std::string out;
    const auto length = static_cast<std::uint16_t>(2 * text.size() + extraLength);
    out.push_back(static_cast<char>(length & 0xFF));
    out.push_back(static_cast<char>(length >> 8));
    for (char16_t c : text) {
        out.push_back(static_cast<char>(c & 0xFF));
        out.push_back(static_cast<char>(c >> 8));
    }
    out.append(2, '\0');
    return out;
}

TEST(FctDriver, MalformedRequestsAreRefusedWithoutChangingAnything) {
    Driver driver;
    const std::uint32_t id = driver.Track(u"C:\\a.vhdx");
    const std::string cases[] = {
        std::string("\x00\x20", 2),
        U32(0x222000),
        U32(0x222000) + U32(9),
        U32(0x222004) + U32(1) + NtPath(u"D:\\x").substr(0, 9),
        U32(0x222004) + U32(1) + NtPath(u"D:\\x", 40),
        U32(0x222004) + U32(2) + NtPath(u"D:\\x"),
        U32(0x222400) + U32(0) + U32(512),
        U32(0x222400) + U32(0) + U32(512) + std::string("\x06\x00\\\x00?\x00?\x00\x00\x00", 10),
        U32(0x22240c) + U32(id) + U32(7) + U32(2) + std::string(16, '\0'),
        U32(0x22240c) + U32(id) + U32(7) + U32(0),
        U32(0x22240c) + U32(id) + U32(5) + U32(2) + U32(0) + std::string("\x00\x00\x0c\x00\x00\x00\x00\x00", 8),
        U32(0x222408) + U32(id) + U32(5) + U32(0) + U32(0xFFFFFFFF),
        U32(0x222200) + U32(3),
    };
    for (const auto& request : cases) {
        std::string reply = "stale";
        EXPECT_EQ(driver.Exchange(request, 4096, reply), hostsim::fct::kInvalidArg) << request.size();
        EXPECT_TRUE(reply.empty());
    }
    EXPECT_EQ(driver.Files().size(), 1u);
    EXPECT_FALSE(driver.StorePath());
    EXPECT_TRUE(driver.RegionLog().empty());
}

// The listing answers the online files' ids in the order they were tracked,
// through removals by id and by path, and as many as fit the reply.
TEST(FctDriver, TheListingFollowsTheTrackedFiles) {
    Driver driver;
    const std::uint32_t a = driver.Track(u"C:\\a.vhdx");
    driver.Track(u"C:\\offline.vhdx", true);
    const std::uint32_t b = driver.Track(u"C:\\b.vhdx");
    const std::uint32_t c = driver.Track(u"C:\\c.vhdx");
    const std::uint32_t d = driver.Track(u"D:\\d.vhdx");
    const std::string list = U32(0x222200) + U32(1) + U32(0xFFFC0400);
    std::string reply;
    ASSERT_EQ(driver.Exchange(list, 4096, reply), 0);
    EXPECT_EQ(reply, U32(4) + U32(4) + U32(a) + U32(b) + U32(c) + U32(d));
    ASSERT_EQ(driver.Exchange(list, 8 + 4 * 2 + 3, reply), 0);
    EXPECT_EQ(reply, U32(4) + U32(2) + U32(a) + U32(b)) << "as many as fit";

    std::string removed;
    ASSERT_EQ(driver.Exchange(U32(0x222404) + U32(b) + U32(0), 0, removed), 0);
    ASSERT_EQ(driver.Exchange(U32(0x222414) + U32(0) + NtPath(u"C:\\offline.vhdx"), 0, removed), 0);
    ASSERT_EQ(driver.Exchange(U32(0x222414) + U32(0) + NtPath(u"D:\\d.vhdx"), 0, removed), 0);
    const std::uint32_t e = driver.Track(u"C:\\e.vhdx");
    ASSERT_EQ(driver.Exchange(list, 4096, reply), 0);
    EXPECT_EQ(reply, U32(3) + U32(3) + U32(a) + U32(c) + U32(e));
    EXPECT_EQ(driver.Files().size(), 3u);
}

TEST(FctDriver, RulesAnswerInsteadOfTheDriverForTheirCount) {
    Driver driver;
    const std::string version = U32(0x222000) + U32(0);
    std::string reply;
    driver.AddRule(hostsim::fct::FailRule(0x222000, static_cast<std::int32_t>(0x80070005)));
    driver.AddRule(hostsim::fct::SizeRule(0x222000, 6));
    driver.ClearRules();
    auto once = hostsim::fct::EchoRule(0x222000, 0xABCD);
    once.times = 1;
    driver.AddRule(once);
    ASSERT_EQ(driver.Exchange(version, 8, reply), 0);
    EXPECT_EQ(reply, U32(0xABCD) + std::string("\x06\x00\x07\x00", 4));
    ASSERT_EQ(driver.Exchange(version, 8, reply), 0);
    EXPECT_EQ(reply, std::string("\x01\x00\x00\x00\x06\x00\x07\x00", 8)) << "the rule was used up";
    driver.AddRule(hostsim::fct::SizeRule(0x222000, 6));
    ASSERT_EQ(driver.Exchange(version, 8, reply), 0);
    EXPECT_EQ(reply.size(), 6u);
    ASSERT_EQ(driver.Exchange(version, 4, reply), 0);
    EXPECT_EQ(reply.size(), 4u) << "cut to the capacity";
    EXPECT_EQ(driver.Log().size(), 4u);
}

}  // namespace
