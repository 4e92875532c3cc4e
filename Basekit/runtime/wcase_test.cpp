/*
 * Checks the case tables through the public functions, since the tables themselves are out of
 * reach. One-unit strings read single entries, and scans over all 65536 units count the changes.
 * Further tests cover whole texts, concurrent calls, the effect of the C locale, and a Python
 * script that checks the included pair list. The locale test changes state of the whole process,
 * so a guard object puts the former locale back.
 */
#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/wait.h>

#include <clocale>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Basekit/runtime/wcase.h"

namespace {

char16_t Upper(char16_t c) { return util::ToUpperW(std::u16string(1, c))[0]; }
char16_t Lower(char16_t c) { return util::ToLowerInvariantW(std::u16string(1, c))[0]; }

// The units that the to-lower table changes, in ascending order.
std::vector<char16_t> MappedUppers() {
    std::vector<char16_t> out;
    // The counter is wider than char16_t, which would wrap from 0xFFFF to 0 and never end the
    // loop.
    for (unsigned u = 0; u < 0x10000; ++u)
        if (Lower(static_cast<char16_t>(u)) != u) out.push_back(static_cast<char16_t>(u));
    return out;
}

class UnderLocale {
public:
    // The current name is copied into a string before the change, because a later setlocale call
    // may overwrite the buffer it points to.
    explicit UnderLocale(const char* name) : previous_(std::setlocale(LC_ALL, nullptr)) {
        // A locale the system lacks gives null and leaves the current one in force.
        ok_ = std::setlocale(LC_ALL, name) != nullptr;
    }
    ~UnderLocale() { std::setlocale(LC_ALL, previous_.c_str()); }
    bool ok() const { return ok_; }

private:
    std::string previous_;
    bool ok_ = false;
};

}  // namespace

TEST(CaseTables, HoldTheBothWayPairsOfUnicode51) {
    const std::vector<char16_t> uppers = MappedUppers();
    ASSERT_EQ(uppers.size(), 973u);

    // Every pair maps both ways, and nothing else changes under the to-upper table.
    unsigned upperChanges = 0;
    for (unsigned u = 0; u < 0x10000; ++u)
        if (Upper(static_cast<char16_t>(u)) != u) ++upperChanges;
    EXPECT_EQ(upperChanges, 973u);
    // The round trip shows that no two uppers share a lower, so they account for 973 changed
    // lowers. The equal count above then leaves no room for any other change.
    for (char16_t u : uppers) EXPECT_EQ(Upper(Lower(u)), u) << std::hex << unsigned(u);

    // The list begins with A-Z and U+00C0..U+00DE without U+00D7 ...
    std::vector<char16_t> head;
    for (char16_t c = u'A'; c <= u'Z'; ++c) head.push_back(c);
    for (char16_t c = 0xC0; c <= 0xDE; ++c)
        if (c != 0xD7) head.push_back(c);
    // The prefix comparison relies on the ascending order of MappedUppers; head holds 26 + 30 = 56
    // units.
    EXPECT_EQ(std::vector<char16_t>(uppers.begin(), uppers.begin() + head.size()), head);
    for (char16_t c : head) EXPECT_EQ(Lower(c), c + 0x20);
    // ... and ends with U+A78B and the fullwidth letters.
    std::vector<char16_t> tail = {0xA78B};
    for (char16_t c = 0xFF21; c <= 0xFF3A; ++c) tail.push_back(c);
    EXPECT_EQ(std::vector<char16_t>(uppers.end() - tail.size(), uppers.end()), tail);
    EXPECT_EQ(Lower(0xA78B), 0xA78C);
    EXPECT_EQ(Lower(0xFF3A), 0xFF5A);
}

TEST(CaseTables, OneWayMappingsKeepTheirUnits) {
    for (char16_t c : {0x0130, 0x0131, 0x017F, 0x00B5, 0x03C2, 0x03F4, 0x1E9E, 0x2126, 0x212A, 0x212B, 0x01C5}) {
        EXPECT_EQ(Upper(c), c) << std::hex << unsigned(c);
        EXPECT_EQ(Lower(c), c) << std::hex << unsigned(c);
    }
    EXPECT_EQ(Upper(0x00DF), 0x00DF);
    // Partners are not a fixed distance apart: this one lies outside the 0x20 step that the first
    // letters share.
    EXPECT_EQ(Upper(0x00FF), 0x0178);
    EXPECT_EQ(Upper(0xFF41), 0xFF21);
    EXPECT_EQ(Upper(0x01C6), 0x01C4);
    EXPECT_EQ(Lower(0x01C4), 0x01C6);
    EXPECT_EQ(Lower(0x0178), 0x00FF);
}

TEST(CaseTables, TextsKeepTheirLengthAndSurrogates) {
    // U+1D400 takes two units, 0xD835 and 0xDC00, and both must come through unchanged.
    const std::u16string text = u"Hyper-V \u00FCber \U0001D400 \u03A3\u03C2 host01";
    EXPECT_EQ(util::ToUpperW(text), u"HYPER-V \u00DCBER \U0001D400 \u03A3\u03C2 HOST01");
    EXPECT_EQ(util::ToLowerInvariantW(text), u"hyper-v \u00FCber \U0001D400 \u03C3\u03C2 host01");
    EXPECT_EQ(util::ToUpperW(u""), u"");
    std::u16string lone(1, static_cast<char16_t>(0xDC00));
    EXPECT_EQ(util::ToUpperW(lone), lone);
}

TEST(CaseTables, FirstUseFromManyThreadsBuildsOneTable) {
    std::vector<std::thread> threads;
    std::vector<std::u16string> results(8);
    // The vector has its full size beforehand and each thread writes only its own element, so no
    // lock is needed.
    for (size_t i = 0; i < results.size(); ++i)
        threads.emplace_back([&results, i] { results[i] = util::ToUpperW(u"negotiate\u00E9"); });
    for (auto& t : threads) t.join();
    for (const auto& r : results) EXPECT_EQ(r, u"NEGOTIATE\u00C9");
}

TEST(CaseTables, LocaleLowerCaseDependsOnTheCLocaleUnlikeTheInvariantOne) {
    const std::u16string text = u"K\u00C4\u0130\u0391";
    {
        UnderLocale c("C");
        ASSERT_TRUE(c.ok());
        EXPECT_EQ(util::ToLowerW(text), u"k\u00C4\u0130\u0391");
    }
    {
        UnderLocale utf8("C.UTF-8");
        ASSERT_TRUE(utf8.ok());
        const std::u16string lowered = util::ToLowerW(text);
        // Indexes 0, 1 and 3 are compared; the result for U+0130 at index 2 is left open.
        EXPECT_EQ(lowered.substr(0, 2), u"k\u00E4");
        EXPECT_EQ(lowered[3], u'\u03B1');
    }
    EXPECT_EQ(util::ToLowerInvariantW(text), u"k\u00E4\u0130\u03B1");
}

TEST(CaseTables, CheckedInTableMatchesItsGenerator) {
    const std::filesystem::path here = std::filesystem::path(__FILE__).parent_path();
    // Single quotes keep a path with spaces in one argument, and 2>&1 brings the script's error
    // output into the failure message.
    const std::string command = "python3 '" + (here / "wcase_pairs_gen.py").string() + "' --check '" +
                                (here / "wcase_pairs.inc").string() + "' 2>&1";
    FILE* p = ::popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    // Reading to the end before pclose keeps the script from blocking on a full pipe.
    for (size_t n; (n = ::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    const int status = ::pclose(p);
    // The exit code has a meaning only if the process ended by itself, so WIFEXITED is asked
    // first.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
}
