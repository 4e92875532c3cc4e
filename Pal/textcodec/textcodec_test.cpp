#include "Pal/textcodec/textcodec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

namespace {

using pal::textcodec::BadInput;
using pal::textcodec::kNone;

const std::u16string kFffd = u"\uFFFD";

// One row: the input, what BadInput::Replace makes of it, and where its first
// ill-formed sequence starts (kNone for well-formed input).
template <class In, class Out>
struct Case {
    const char* name;
    In in;
    Out replaced;
    std::size_t firstBad;
};
using Utf8Case = Case<std::string, std::u16string>;
using Utf16Case = Case<std::u16string, std::string>;

// Both policies follow the row, the size query measures what the conversion
// makes, the validity check agrees, well-formed text comes back as it was,
// and replaced text is well-formed.
template <class In, class Out, class Forward, class Measure, class Back, class Valid>
void CheckTable(const std::vector<Case<In, Out>>& cases, Forward forward, Measure measure, Back back, Valid valid) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto replaced = forward(c.in, BadInput::Replace);
        EXPECT_TRUE(replaced.ok);
        EXPECT_EQ(replaced.text, c.replaced);
        EXPECT_EQ(replaced.firstBad, c.firstBad);

        const auto refused = forward(c.in, BadInput::Refuse);
        EXPECT_EQ(refused.ok, c.firstBad == kNone);
        EXPECT_EQ(refused.text, c.firstBad == kNone ? c.replaced : Out());
        EXPECT_EQ(refused.firstBad, c.firstBad);
        EXPECT_EQ(valid(c.in), c.firstBad == kNone);

        for (const BadInput policy : {BadInput::Replace, BadInput::Refuse}) {
            const auto length = measure(c.in, policy);
            const bool made = policy == BadInput::Replace || c.firstBad == kNone;
            EXPECT_EQ(length.ok, made);
            EXPECT_EQ(length.text, made ? c.replaced.size() : 0u);
            EXPECT_EQ(length.firstBad, c.firstBad);
        }

        const auto again = back(replaced.text, BadInput::Refuse);
        ASSERT_TRUE(again.ok);
        if (c.firstBad == kNone) {
            EXPECT_EQ(again.text, c.in);
        }
    }
}

const std::vector<Utf8Case> kUtf8Cases = {
    {"empty", "", u"", kNone},
    {"ascii", "abc", u"abc", kNone},
    {"runs around characters",
     "caf\xC3\xA9 cr\xC3\xA8me \xE2\x82\xAC"
     "5",
     u"caf\u00E9 cr\u00E8me \u20AC5", kNone},
    {"run, bad byte, run", "abcdef\x80ghij", u"abcdef\uFFFDghij", 6},
    {"embedded NUL", std::string("a\0b", 3), std::u16string(u"a\0b", 3), kNone},
    {"two bytes", "\xC3\xA9", u"\u00E9", kNone},
    {"three bytes", "\xE2\x82\xAC", u"\u20AC", kNone},
    {"four bytes", "\xF0\x9F\x98\x80", u"\U0001F600", kNone},
    {"highest character", "\xF4\x8F\xBF\xBF", u"\U0010FFFF", kNone},
    {"last before surrogates", "\xED\x9F\xBF", u"\uD7FF", kNone},
    {"non-characters", "\xEF\xBF\xBE\xEF\xBF\xBF\xEF\xB7\x90\xF0\x9F\xBF\xBE", u"\uFFFE\uFFFF\uFDD0\U0001FFFE", kNone},
    {"U+FFFD itself", "\xEF\xBF\xBD", kFffd, kNone},
    {"lone continuation", "a\x80z", u"a\uFFFDz", 1},
    {"byte that starts nothing", "ab\xFF", u"ab\uFFFD", 2},
    {"overlong slash", "\xC0\xAF", u"\uFFFD\uFFFD", 0},
    {"overlong three bytes", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD", 0},
    {"overlong four bytes", "\xF0\x8F\xBF\xBF", u"\uFFFD\uFFFD\uFFFD\uFFFD", 0},
    {"encoded high surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD", 0},
    {"encoded low surrogate", "x\xED\xBF\xBF", u"x\uFFFD\uFFFD\uFFFD", 1},
    {"beyond U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD", 0},
    {"lead F5", "\xF5\x80\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD", 0},
    {"truncated at the end", "\xE4\xB8", kFffd, 0},
    {"truncated four-byte at the end", "ok\xF0\x9F\x98", u"ok\uFFFD", 2},
    {"truncated by the next character",
     "\xE4\xB8"
     "a\xC3",
     u"\uFFFDa\uFFFD", 0},
    {"truncated by a NUL", std::string("\xE2\x82\0", 3), std::u16string(u"\uFFFD\0", 2), 0},
};

TEST(TextCodecUtf8, ReplaceAndRefuseFollowTheTable) {
    CheckTable(kUtf8Cases, pal::textcodec::Utf8ToUtf16, pal::textcodec::Utf8ToUtf16Length, pal::textcodec::Utf16ToUtf8,
               pal::textcodec::IsUtf8);
}

std::u16string Units(std::initializer_list<char16_t> units) { return std::u16string(units); }

const std::vector<Utf16Case> kUtf16Cases = {
    {"empty", u"", "", kNone},
    {"embedded NUL", std::u16string(u"a\0b", 3), std::string("a\0b", 3), kNone},
    {"pair", u"\U0001F600\u00E9x", "\xF0\x9F\x98\x80\xC3\xA9x", kNone},
    {"runs around a pair", u"abc\U0001F600def",
     "abc\xF0\x9F\x98\x80"
     "def",
     kNone},
    {"run, lone low, run", Units({u'a', u'b', u'c', 0xDC00, u'd'}),
     "abc\xEF\xBF\xBD"
     "d",
     3},
    {"non-characters", u"\uFFFE\uFFFF\U0010FFFF", "\xEF\xBF\xBE\xEF\xBF\xBF\xF4\x8F\xBF\xBF", kNone},
    {"lone high at the end", Units({u'a', 0xD800}), "a\xEF\xBF\xBD", 1},
    {"lone high before a character", Units({0xD800, u'a'}),
     "\xEF\xBF\xBD"
     "a",
     0},
    {"lone low", Units({0xDC00}), "\xEF\xBF\xBD", 0},
    {"swapped pair", Units({0xDC00, 0xD800}), "\xEF\xBF\xBD\xEF\xBF\xBD", 0},
    {"high, high, low", Units({0xD800, 0xD800, 0xDC00}), "\xEF\xBF\xBD\xF0\x90\x80\x80", 0},
    {"lone high before NUL", Units({0xDBFF, 0}), std::string("\xEF\xBF\xBD\0", 4), 0},
};

TEST(TextCodecUtf16, ReplaceAndRefuseFollowTheTable) {
    CheckTable(kUtf16Cases, pal::textcodec::Utf16ToUtf8, pal::textcodec::Utf16ToUtf8Length, pal::textcodec::Utf8ToUtf16,
               pal::textcodec::IsUtf16);
}

// ASCII runs are taken several units at a time: a character that is no
// ASCII, or an ill-formed unit, is found at every place of a long run.
TEST(TextCodecRuns, WhatEndsARunIsFoundAnywhereInIt) {
    const std::string ascii = "The quick brown fox jumps over the lazy dog";
    const std::u16string ascii16(ascii.begin(), ascii.end());
    const struct {
        const char* name;
        std::string utf8;
        std::u16string utf16;
        bool wellFormed;
    } inserts[] = {
        {"two bytes", "\xC3\xA9", u"\u00E9", true},
        {"four bytes", "\xF0\x9F\x98\x80", u"\U0001F600", true},
        {"lone continuation", "\x80", kFffd, false},
    };
    for (std::size_t at = 0; at <= ascii.size(); ++at) {
        for (const auto& insert : inserts) {
            SCOPED_TRACE(std::string(insert.name) + " at " + std::to_string(at));
            const std::string utf8 = ascii.substr(0, at) + insert.utf8 + ascii.substr(at);
            const std::u16string utf16 = ascii16.substr(0, at) + insert.utf16 + ascii16.substr(at);
            const auto converted = pal::textcodec::Utf8ToUtf16(utf8, BadInput::Replace);
            EXPECT_EQ(converted.text, utf16);
            EXPECT_EQ(converted.firstBad, insert.wellFormed ? kNone : at);
            EXPECT_EQ(pal::textcodec::Utf8ToUtf16Length(utf8, BadInput::Replace).text, utf16.size());
            if (insert.wellFormed) {
                EXPECT_EQ(pal::textcodec::Utf16ToUtf8(utf16, BadInput::Refuse).text, utf8);
                EXPECT_EQ(pal::textcodec::Utf16ToUtf8Length(utf16, BadInput::Refuse).text, utf8.size());
            }
        }
        SCOPED_TRACE("lone high surrogate at " + std::to_string(at));
        const std::u16string lone = ascii16.substr(0, at) + Units({0xD800}) + ascii16.substr(at);
        const auto replaced = pal::textcodec::Utf16ToUtf8(lone, BadInput::Replace);
        EXPECT_EQ(replaced.text, ascii.substr(0, at) + "\xEF\xBF\xBD" + ascii.substr(at));
        EXPECT_EQ(replaced.firstBad, at);
        EXPECT_FALSE(pal::textcodec::Utf16ToUtf8Length(lone, BadInput::Refuse).ok);
    }
}

// ASCII runs are taken several units at a time: whatever their length, and
// wherever the next sequence starts against the words read, each row reads as
// the run followed by the row on its own.
TEST(TextCodecRuns, AnAsciiRunOfAnyLengthLeavesTheRowAfterItAsItWas) {
    for (std::size_t run = 0; run <= 19; ++run) {
        const std::string ascii = std::string(run, 'x').substr(0, run / 2) + std::string(run - run / 2, '\x7F');
        const std::u16string wideAscii(ascii.begin(), ascii.end());
        for (const Utf8Case& c : kUtf8Cases) {
            SCOPED_TRACE(std::string(c.name) + " after " + std::to_string(run));
            for (const std::string& tail : {c.in, c.in + ascii}) {
                const auto replaced = pal::textcodec::Utf8ToUtf16(ascii + tail, BadInput::Replace);
                const auto alone = pal::textcodec::Utf8ToUtf16(tail, BadInput::Replace);
                EXPECT_EQ(replaced.text, wideAscii + alone.text);
                EXPECT_EQ(replaced.firstBad, c.firstBad == kNone ? kNone : run + c.firstBad);
                EXPECT_EQ(pal::textcodec::IsUtf8(ascii + tail), c.firstBad == kNone);
            }
        }
        for (const Utf16Case& c : kUtf16Cases) {
            SCOPED_TRACE(std::string(c.name) + " after " + std::to_string(run));
            for (const std::u16string& tail : {c.in, c.in + wideAscii}) {
                const auto replaced = pal::textcodec::Utf16ToUtf8(wideAscii + tail, BadInput::Replace);
                const auto alone = pal::textcodec::Utf16ToUtf8(tail, BadInput::Replace);
                EXPECT_EQ(replaced.text, ascii + alone.text);
                EXPECT_EQ(replaced.firstBad, c.firstBad == kNone ? kNone : run + c.firstBad);
                EXPECT_EQ(pal::textcodec::IsUtf16(wideAscii + tail), c.firstBad == kNone);
            }
        }
    }
}

// The buffer forms: the whole size at any capacity, never a unit written past it.
TEST(TextCodecBuffers, GiveTheWholeSizeAndWriteNothingPastTheCapacity) {
    const std::string utf8 = "abcdefghij\xC3\xA9\xF0\x9F\x98\x80klmnop\xFFq";
    const std::u16string utf16 = pal::textcodec::Utf8ToUtf16(utf8, BadInput::Replace).text;
    const std::string back = pal::textcodec::Utf16ToUtf8(utf16, BadInput::Refuse).text;
    const auto counted = pal::textcodec::Utf8ToUtf16Into(utf8, BadInput::Replace, nullptr, 0);
    EXPECT_EQ(counted.size, utf16.size());
    EXPECT_EQ(counted.firstBad, utf8.find('\xFF'));
    EXPECT_EQ(pal::textcodec::Utf16ToUtf8Into(utf16, BadInput::Refuse, nullptr, 0).size, back.size());
    for (std::size_t capacity = 0; capacity <= back.size(); ++capacity) {
        SCOPED_TRACE(capacity);
        std::u16string wide(utf16.size() + 2, u'#');
        const auto w = pal::textcodec::Utf8ToUtf16Into(utf8, BadInput::Replace, wide.data(), capacity);
        EXPECT_EQ(w.size, utf16.size());
        const std::size_t wideFit = std::min(capacity, utf16.size());
        EXPECT_EQ(wide.substr(0, wideFit), utf16.substr(0, wideFit));
        EXPECT_EQ(wide.substr(wideFit), std::u16string(wide.size() - wideFit, u'#'));

        std::string narrow(back.size() + 2, '#');
        const auto n = pal::textcodec::Utf16ToUtf8Into(utf16, BadInput::Refuse, narrow.data(), capacity);
        EXPECT_EQ(n.size, back.size());
        EXPECT_EQ(narrow.substr(0, capacity), back.substr(0, capacity));
        EXPECT_EQ(narrow.substr(capacity), std::string(narrow.size() - capacity, '#'));
    }
    const auto refused = pal::textcodec::Utf8ToUtf16Into(utf8, BadInput::Refuse, nullptr, 0);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.size, 0u);
    EXPECT_EQ(refused.firstBad, utf8.find('\xFF'));
}

TEST(TextCodecSteps, EveryStepMovesOnAndLandsOnTheNextSequence) {
    const std::string text = "a\xC3\xA9\xE4\xB8\xF0\x9F\x98\x80\xFF";
    std::vector<std::size_t> lengths;
    for (std::size_t i = 0; i < text.size(); i += lengths.back())
        lengths.push_back(pal::textcodec::DecodeUtf8(text, i).length);
    EXPECT_EQ(lengths, (std::vector<std::size_t>{1, 2, 2, 4, 1}));

    // Cutting keeps whole steps only.
    const std::pair<std::size_t, std::size_t> cuts[] = {{0, 0}, {1, 1}, {2, 1}, {3, 3},   {4, 3},
                                                        {5, 5}, {8, 5}, {9, 9}, {10, 10}, {99, 10}};
    for (const auto& [limit, cut] : cuts) EXPECT_EQ(pal::textcodec::WholePrefix(text, limit), cut) << limit;

    const auto step = pal::textcodec::DecodeUtf16(Units({0xD83D, 0xDE00}), 0);
    EXPECT_EQ(step.character, U'\U0001F600');
    EXPECT_EQ(step.length, 2u);
    EXPECT_TRUE(step.wellFormed);
}

TEST(TextCodecSteps, AppendedCharactersAreWellFormed) {
    const std::pair<char32_t, std::u16string> cases[] = {
        {U'a', u"a"},
        {0, std::u16string(1, u'\0')},
        {0xFFFF, u"\uFFFF"},
        {0x10000, u"\U00010000"},
        {0x10FFFF, u"\U0010FFFF"},
        {0xD800, u"\uFFFD"},
        {0xDFFF, u"\uFFFD"},
        {0x110000, u"\uFFFD"},
    };
    for (const auto& [character, utf16] : cases) {
        std::u16string wide = u">";
        std::string narrow = ">";
        pal::textcodec::AppendCharacter(wide, character);
        pal::textcodec::AppendCharacter(narrow, character);
        EXPECT_EQ(wide, u">" + utf16) << std::hex << static_cast<std::uint32_t>(character);
        EXPECT_EQ(narrow, ">" + pal::textcodec::Utf16ToUtf8(utf16, BadInput::Refuse).text)
            << std::hex << static_cast<std::uint32_t>(character);
    }
}

// ---- against an independent decoder ----

std::string Hex(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

std::string Utf16LeBytes(std::u16string_view units) {
    std::string out;
    for (char16_t u : units) {
        out.push_back(static_cast<char>(u & 0xFF));
        out.push_back(static_cast<char>(u >> 8));
    }
    return out;
}

// Inputs built from the bytes and units where decoders go wrong.
std::vector<std::string> SampleBytes() {
    const unsigned char pool[] = {'a',  0x00, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF,
                                  0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
    std::mt19937 random(19);
    std::vector<std::string> out;
    for (int n = 0; n < 3000; ++n) {
        std::string s(random() % 9, '\0');
        for (auto& b : s) b = static_cast<char>(pool[random() % sizeof pool]);
        out.push_back(s);
    }
    // Longer ones, mostly ASCII: runs of it before, between and after the others.
    for (int n = 0; n < 1000; ++n) {
        std::string s(random() % 41, '\0');
        for (auto& b : s) b = static_cast<char>(random() % 4 ? 'a' + random() % 26 : pool[random() % sizeof pool]);
        out.push_back(s);
    }
    return out;
}

// Python's decoders with "replace" put U+FFFD for each maximal ill-formed
// subpart too; their outputs and strict verdicts must match ours.
TEST(TextCodecReference, MatchesPythonOnBothDirections) {
    char folder[] = "/tmp/textcodec-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::filesystem::path dir(folder);
    struct Remove {
        std::filesystem::path path;
        ~Remove() { std::filesystem::remove_all(path); }
    } remove{dir};
    const std::string inputs = (dir / "inputs").string();
    std::vector<std::string> utf8 = SampleBytes();
    std::vector<std::u16string> utf16;
    {
        std::mt19937 random(7);
        const char16_t pool[] = {u'a', 0, 0xD7FF, 0xD800, 0xDBFF, 0xDC00, 0xDFFF, 0xE000, 0xFFFD, 0xFFFF};
        for (int n = 0; n < 2000; ++n) {
            std::u16string s(random() % 6, u'\0');
            for (auto& u : s) u = pool[random() % (sizeof pool / sizeof pool[0])];
            utf16.push_back(s);
        }
        for (int n = 0; n < 1000; ++n) {
            std::u16string s(random() % 21, u'\0');
            for (auto& u : s)
                u = random() % 4 ? static_cast<char16_t>(u'a' + random() % 26)
                                 : pool[random() % (sizeof pool / sizeof pool[0])];
            utf16.push_back(s);
        }
    }
    {
        std::ofstream out(inputs);
        for (const auto& s : utf8) out << "8 " << Hex(s) << "\n";
        for (const auto& s : utf16) out << "16 " << Hex(Utf16LeBytes(s)) << "\n";
    }
    const std::string script =
        "import sys\n"
        "for line in open(sys.argv[1]):\n"
        "    kind, _, hx = line.strip().partition(' ')\n"
        "    raw = bytes.fromhex(hx)\n"
        "    codec = 'utf-8' if kind == '8' else 'utf-16-le'\n"
        "    try:\n"
        "        raw.decode(codec); ok = 1\n"
        "    except UnicodeDecodeError:\n"
        "        ok = 0\n"
        "    text = raw.decode(codec, 'replace')\n"
        "    out = text.encode('utf-16-le') if kind == '8' else text.encode('utf-8')\n"
        "    print(ok, out.hex())\n";
    const std::string scriptPath = (dir / "reference.py").string();
    std::ofstream(scriptPath) << script;
    const std::string command = "python3 '" + scriptPath + "' '" + inputs + "'";
    FILE* p = ::popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string all;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) all.append(buf, n);
    ASSERT_EQ(::pclose(p), 0);

    std::istringstream lines(all);
    std::size_t compared = 0;
    auto next = [&](int& ok, std::string& hex) {
        std::string line;
        if (!std::getline(lines, line)) return false;
        ok = line[0] - '0';
        hex = line.size() > 2 ? line.substr(2) : "";
        return true;
    };
    for (const auto& s : utf8) {
        int ok;
        std::string hex;
        ASSERT_TRUE(next(ok, hex));
        const auto ours = pal::textcodec::Utf8ToUtf16(s, BadInput::Replace);
        EXPECT_EQ(Hex(Utf16LeBytes(ours.text)), hex) << "input " << Hex(s);
        EXPECT_EQ(4 * pal::textcodec::Utf8ToUtf16Length(s, BadInput::Replace).text, hex.size()) << "input " << Hex(s);
        EXPECT_EQ(pal::textcodec::IsUtf8(s), ok == 1) << "input " << Hex(s);
        ++compared;
    }
    for (const auto& s : utf16) {
        int ok;
        std::string hex;
        ASSERT_TRUE(next(ok, hex));
        const auto ours = pal::textcodec::Utf16ToUtf8(s, BadInput::Replace);
        EXPECT_EQ(Hex(ours.text), hex) << "input " << Hex(Utf16LeBytes(s));
        EXPECT_EQ(2 * pal::textcodec::Utf16ToUtf8Length(s, BadInput::Replace).text, hex.size())
            << "input " << Hex(Utf16LeBytes(s));
        EXPECT_EQ(pal::textcodec::IsUtf16(s), ok == 1) << "input " << Hex(Utf16LeBytes(s));
        ++compared;
    }
    EXPECT_EQ(compared, utf8.size() + utf16.size());
}

}  // namespace
