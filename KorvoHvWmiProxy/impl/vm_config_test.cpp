// The configuration text cut into chunks on its UTF-8 form: the same
// characters in each chunk as the cut of its UTF-16 form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Basekit/runtime/unicode.h"
#include "KorvoHvWmiProxy/impl/vm_methods.h"

namespace {

using wmiproxy::methods::SplitConfigChunks;

TEST(ConfigChunks, TheUtf8CutHoldsTheCharactersOfTheUtf16Cut) {
    // One, two, three and four bytes (the last a pair in UTF-16) at every
    // place around the cuts of every chunk size.
    const std::string characters[] = {"a", "\xC3\xA9", "\xE6\x97\xA5", "\xF0\x9F\x98\x80"};
    std::vector<std::string> texts = {""};
    for (const std::string& first : characters)
        for (const std::string& second : characters)
            for (std::size_t lead = 0; lead < 4; ++lead) {
                std::string text(lead, 'x');
                for (int i = 0; i < 3; ++i) text += first + second;
                texts.push_back(text);
            }
    for (const std::string& text : texts) {
        for (std::size_t units = 2; units <= 6; ++units) {
            const std::vector<std::u16string> wide = SplitConfigChunks(util::Utf8ToWide(text), units);
            const std::vector<std::string_view> narrow = SplitConfigChunks(std::string_view(text), units);
            ASSERT_EQ(narrow.size(), wide.size()) << text << " / " << units;
            for (std::size_t i = 0; i < wide.size(); ++i)
                EXPECT_EQ(util::Utf8ToWide(narrow[i]), wide[i]) << text << " / " << units << " chunk " << i;
        }
    }
}

TEST(ConfigChunks, TheSizesOfTheCutInUnits) {
    struct Case {
        std::string text;
        std::size_t units;
        std::vector<std::size_t> bytes;  // of each chunk
    };
    const std::string pair = "\xF0\x9F\x98\x80";
    const Case cases[] = {
        {std::string(32768, 'x'), 32768, {32768}},
        {std::string(32769, 'x'), 32768, {32768, 1}},
        {std::string(65536, 'x'), 32768, {32768, 32768}},
        // A pair that would end a chunk goes to the next one.
        {std::string(32767, 'x') + pair + "yz", 32768, {32767, 6}},
        {std::string(32766, 'x') + pair + "yz", 32768, {32770, 2}},
        // A chunk of one unit holds a pair whole: UTF-8 cannot halve it.
        {pair + "a", 1, {4, 1}},
        // An ill-formed byte counts as the one unit it becomes.
        {"a\xFF"
         "b",
         2,
         {2, 1}},
        {"abc", 0, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::size_t> bytes;
        for (const std::string_view chunk : SplitConfigChunks(std::string_view(c.text), c.units))
            bytes.push_back(chunk.size());
        EXPECT_EQ(bytes, c.bytes) << c.text.size() << " / " << c.units;
    }
}

}  // namespace
