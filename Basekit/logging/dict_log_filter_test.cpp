/*
 * Checks the dictionary filter in two ways: against a table of written-out results and against a
 * slow reference that applies the same replacement rules by brute force. The table tests both, so
 * the reference can then judge random dictionaries and list the results allowed while threads
 * change the dictionary. Further tests cover the state before the first change, adding and
 * removing keys, and the match list of the built filter below the dictionary layer.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <list>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Basekit/logging/dict_log_filter.h"

namespace {

using alglib::filter::dict_log_filter_t;
using Dict = std::map<std::string, std::string>;

// The replacement rules written out directly: every occurrence by brute force,
// leftmost first, longest first at one start, overlaps masked with "*".
std::string reference_filter(const Dict& dict, const std::string& text) {
    struct occurrence_t {
        size_t start, end;
        const std::string* replacement;
    };
    std::vector<occurrence_t> found;
    for (size_t s = 0; s < text.size(); ++s) {
        // Points at candidate once a key has matched at this start. The length test reads the old
        // candidate through it before the assignment overwrites it.
        const occurrence_t* best = nullptr;
        occurrence_t candidate{};
        for (const auto& [key, replacement] : dict) {
            // compare cuts the range at the end of the text, so a key longer than what is left is
            // simply unequal.
            if (key.empty() || text.compare(s, key.size(), key) != 0) continue;
            if (!best || key.size() > best->end - best->start) {
                candidate = {s, s + key.size(), &replacement};
                best = &candidate;
            }
        }
        // At most one occurrence per start, added in ascending order, so no sorting or removal of
        // duplicates is needed here.
        if (best) found.push_back(*best);
    }
    std::string out;
    // End of the text already dealt with. An occurrence starting before it can only add masking
    // for the bytes it reaches beyond.
    size_t consumed = 0;
    for (const occurrence_t& o : found) {
        if (o.start < consumed) {
            if (consumed < o.end) {
                out.append(o.end - consumed, '*');
                consumed = o.end;
            }
        } else {
            out.append(text, consumed, o.start - consumed);
            out += *o.replacement;
            consumed = o.end;
        }
    }
    out.append(text, consumed, std::string::npos);
    return out;
}

TEST(DictLogFilter, ReplacesByTheRules) {
    // In the failure link case, "she" covers 1 to 4 of "ushers" and is replaced; "hers", 2 to 6,
    // starts inside it and leaves two masked bytes, hence "u2**". In the partial match case, "bc"
    // at 1 and "abcx" at 3 only touch, so both are replaced, while the "bc" at 4 lies inside
    // "abcx" and vanishes.
    struct Case {
        const char* what;
        Dict dict;
        std::string text;
        std::string expected;
    } cases[] = {
        {"empty dictionary", {}, "nothing to hide", "nothing to hide"},
        {"no occurrence", {{"secret", "[S]"}}, "plain text", "plain text"},
        {"two occurrences", {{"secret", "[S]"}}, "a secret and secret", "a [S] and [S]"},
        {"adjacent occurrences", {{"ab", "X"}}, "ababab", "XXX"},
        {"at both ends", {{"pw", "#"}}, "pw=pw", "#=#"},
        {"a prefix of another at the same start: the longer wins",
         {{"pass", "[P]"}, {"password", "[PW]"}},
         "password=1 pass",
         "[PW]=1 [P]"},
        {"the second starts inside the first and ends three bytes after it",
         {{"abcd", "[1]"}, {"cdefg", "[2]"}},
         "xabcdefgy",
         "x[1]***y"},
        {"wholly inside a longer earlier one", {{"abcdef", "[L]"}, {"cd", "[S]"}}, "abcdef", "[L]"},
        {"wholly inside, ending with it", {{"abcdef", "[L]"}, {"def", "[S]"}}, "-abcdef-", "-[L]-"},
        {"found through failure links", {{"he", "1"}, {"she", "2"}, {"hers", "3"}}, "ushers", "u2**"},
        {"a key that is a suffix of a longer partial match", {{"abcx", "1"}, {"bc", "2"}}, "abcabcx", "a21"},
        {"replacements longer than their keys", {{"k", "LONGER"}}, "kkk", "LONGERLONGERLONGER"},
        {"an empty replacement removes", {{"x", ""}}, "axbx", "ab"},
        {"bytes above 0x7F", {{"caf\xC3\xA9", "cafe"}, {"\xFF", "?"}}, "caf\xC3\xA9 \xFF", "cafe ?"},
        {"an empty key is ignored", {{"", "!"}, {"a", "A"}}, "bab", "bAb"},
        {"the replacement is not filtered again", {{"a", "aa"}}, "a", "aa"},
    };
    for (const Case& c : cases) {
        dict_log_filter_t filter;
        filter.add(c.dict);
        EXPECT_EQ(filter.filter(c.text), c.expected) << c.what;
        // The reference must meet the same expectations, or its agreement with the filter in the
        // random test would prove little.
        EXPECT_EQ(reference_filter(c.dict, c.text), c.expected) << c.what << " (reference)";
    }
}

TEST(DictLogFilter, PassesTextsUnchangedBeforeTheFirstChange) {
    dict_log_filter_t filter;
    // No filter is installed yet, which is a different path from a filter built from an empty
    // dictionary.
    EXPECT_EQ(filter.filter("secret"), "secret");
    EXPECT_EQ(filter.filter(""), "");
}

TEST(DictLogFilter, AddKeepsTheFirstReplacementAndRemoveForgetsKeys) {
    dict_log_filter_t filter;
    filter.add({{"token", "<1>"}});
    // The second replacement for "token" is dropped because the key is already present, while
    // "key" from the same call is added.
    filter.add({{"token", "<2>"}, {"key", "<k>"}});
    EXPECT_EQ(filter.filter("token key"), "<1> <k>");
    filter.remove({"missing"});
    EXPECT_EQ(filter.filter("token key"), "<1> <k>");
    filter.remove({"token", "missing"});
    EXPECT_EQ(filter.filter("token key"), "token <k>");
    // Leaves an installed filter with no items: its trie is a bare root that matches nothing.
    filter.remove({"key"});
    EXPECT_EQ(filter.filter("token key"), "token key");
}

TEST(DictLogFilter, AgreesWithTheRulesOnRandomDictionariesAndTexts) {
    // A small alphabet makes overlaps, shared prefixes and suffix chains common.
    std::mt19937 rng(20240307);
    // One to maxLen letters, never empty, so neither keys nor texts are empty in this test.
    auto word = [&](size_t maxLen) {
        std::string w(1 + rng() % maxLen, 'a');
        for (char& c : w) c = "abc"[rng() % 3];
        return w;
    };
    for (int round = 0; round < 400; ++round) {
        Dict dict;
        const int keys = 1 + static_cast<int>(rng() % 6);
        // A repeated word is dropped by emplace, so the dictionary may end up smaller than keys.
        // The replacements are one to four characters long and end in their index, so a mix-up of
        // two items shows in the output.
        for (int k = 0; k < keys; ++k) dict.emplace(word(5), std::string(rng() % 4, 'R') + std::to_string(k));
        dict_log_filter_t filter;
        filter.add(dict);
        for (int t = 0; t < 5; ++t) {
            const std::string text = word(40);
            ASSERT_EQ(filter.filter(text), reference_filter(dict, text)) << "text " << text;
        }
    }
}

TEST(DictLogFilter, FiltersConsistentlyWhileTheDictionaryChanges) {
    dict_log_filter_t filter;
    const std::string text = "user=alpha pass=beta host=gamma";
    // Every text a filter built from any subset of the three words can give.
    std::set<std::string> possible;
    const std::vector<std::pair<std::string, std::string>> words = {
        {"alpha", "[A]"}, {"beta", "[B]"}, {"gamma", "[G]"}};
    // Each bit of mask stands for one word: 5 is binary 101 and gives the dictionary of "alpha"
    // and "gamma".
    for (int mask = 0; mask < 8; ++mask) {
        Dict d;
        for (int i = 0; i < 3; ++i)
            if (mask & (1 << i)) d.insert(words[i]);
        possible.insert(reference_filter(d, text));
    }

    std::atomic<bool> stop{false};
    std::atomic<int> filtered{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r)
        readers.emplace_back([&] {
            while (!stop) {
                const std::string out = filter.filter(text);
                // A result outside the set would mean that a reader saw a filter matching no state
                // of the dictionary.
                EXPECT_TRUE(possible.count(out)) << out;
                ++filtered;
            }
        });
    // Two writers whose last change differs: whatever the interleaving, the
    // filter in use at the end must be the one of the final dictionary.
    std::thread writerA([&] {
        // The writers touch different words, so the final dictionary does not depend on their
        // interleaving: this one ends with "alpha" present, the other with "beta" removed and
        // "gamma" kept.
        for (int i = 0; i < 300; ++i) {
            filter.add({words[0]});
            filter.remove({words[0].first});
        }
        filter.add({words[0]});
    });
    std::thread writerB([&] {
        for (int i = 0; i < 300; ++i) {
            filter.add({words[1], words[2]});
            filter.remove({words[1].first});
        }
    });
    // Once both writers are joined, every build has been installed or turned down, so the filter
    // in use is settled.
    writerA.join();
    writerB.join();
    while (filtered < 100) std::this_thread::yield();
    // Set only after 100 filtered texts, so that the readers have really run even if the writers
    // finished before them.
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(filter.filter(text), "user=[A] pass=beta host=[G]");
}

TEST(StringFilter, FindsEveryOccurrenceOncePerStart) {
    alglib::filter::string_filter_tt<char> built;
    built.add_item("he", "1", '*');
    built.add_item("she", "2", '*');
    built.add_item("his", "3", '*');
    built.add_item("hers", "4", '*');
    // Without this call there is no trie and find_matches returns nothing.
    built.compile();
    std::vector<std::pair<uint64_t, std::string>> got;
    for (const auto& m : built.find_matches("ushers his")) got.emplace_back(m.start(), m.item->key());
    // "he" at 2 gives way to the longer "hers" with the same start. "she" and "hers" overlap but
    // both stay, since overlaps are settled in apply, not in find_matches.
    EXPECT_EQ(got, (std::vector<std::pair<uint64_t, std::string>>{{1, "she"}, {2, "hers"}, {7, "his"}}));
}

}  // namespace
