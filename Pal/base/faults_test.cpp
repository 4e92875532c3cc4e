/*
 * Checks how a fault table hands out injected errors. Each row of the main test sets up a fresh
 * table, then makes successive Open calls on one fixed path and compares every result with the
 * expected sequence. A second test covers calls that have no subject to match.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Pal/base/faults.h"

namespace {

enum class Call { Open, Read };

// What a sequence of calls gets from a table after a set of injections.
struct Case {
    const char* what;
    void (*setUp)(pal::FaultTable<Call>&);
    // An empty optional means the call goes through, which differs from a fault whose error is 0.
    std::vector<std::optional<DWORD>> opens;  // the errors of successive Open calls on "C:\\a\\b.txt"
};

bool Contains(const std::u16string& subject, const std::u16string& part) {
    return subject.find(part) != std::u16string::npos;
}

}  // namespace

TEST(FaultTable, CountsReplacesRemovesAndMatchesTheSubject) {
    const Case cases[] = {
        {"nothing injected", [](auto&) {}, {std::nullopt}},
        {"two failures, then success", [](auto& t) { t.Inject(Call::Open, 5, 2); }, {5, 5, std::nullopt}},
        {"-1 fails every call", [](auto& t) { t.Inject(Call::Open, 5, -1); }, {5, 5, 5, 5}},
        {"another call's fault stays away", [](auto& t) { t.Inject(Call::Read, 5, -1); }, {std::nullopt}},
        {"a later injection replaces the entry",
         [](auto& t) {
             // Same call and same empty part, so the second injection erases the first: one
             // failure with 32, and the unlimited 5 never returns.
             t.Inject(Call::Open, 5, -1);
             t.Inject(Call::Open, 32, 1);
         },
         {32, std::nullopt}},
        {"times 0 removes the entry",
         [](auto& t) {
             t.Inject(Call::Open, 5, -1);
             t.Inject(Call::Open, 5, 0);
         },
         {std::nullopt}},
        {"error 0 is a fault too", [](auto& t) { t.Inject(Call::Open, 0, 1); }, {0, std::nullopt}},
        {"a part the subject contains", [](auto& t) { t.Inject(Call::Open, 5, 1, u"\\a\\"); }, {5, std::nullopt}},
        {"a part it does not contain", [](auto& t) { t.Inject(Call::Open, 5, 1, u"\\z\\"); }, {std::nullopt}},
        {"entries of other parts wait their turn",
         [](auto& t) {
             // The first entry stays in the table but its part is not in the path, so the search
             // moves on to the second, which yields 32 once.
             t.Inject(Call::Open, 5, 1, u"\\z\\");
             t.Inject(Call::Open, 32, 1, u"b.txt");
         },
         {32, std::nullopt}},
        {"Remove takes every part of the call",
         [](auto& t) {
             t.Inject(Call::Open, 5, -1, u"a");
             t.Inject(Call::Open, 6, -1, u"b");
             // The Read entry survives the Remove and keeps the table non-empty, so the Open call
             // still searches the entries and finds none of its own.
             t.Inject(Call::Read, 7, -1);
             t.Remove(Call::Open);
         },
         {std::nullopt}},
        {"Clear takes everything",
         [](auto& t) {
             t.Inject(Call::Open, 5, -1);
             t.Clear();
         },
         {std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        pal::FaultTable<Call> table;
        c.setUp(table);
        const std::u16string subject = u"C:\\a\\b.txt";
        for (std::size_t i = 0; i < c.opens.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(table.Take(Call::Open, [&](const std::u16string& part) { return Contains(subject, part); }),
                      c.opens[i]);
        }
    }
}

TEST(FaultTable, TakeWithoutSubjectMatchesEntriesWithoutPartOnly) {
    pal::FaultTable<Call> table;
    // This entry is never used up, because a matcher that answers false skips it without counting.
    // The entry added next has no part, so it is found behind it and gives 6.
    table.Inject(Call::Read, 5, 1, u"x");
    EXPECT_EQ(table.Take(Call::Read, [](const std::u16string&) { return false; }), std::nullopt);
    table.Inject(Call::Read, 6, 1);
    EXPECT_EQ(table.Take(Call::Read), std::optional<DWORD>(6));
}
