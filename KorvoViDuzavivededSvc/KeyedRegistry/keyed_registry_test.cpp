#include "KorvoViDuzavivededSvc/KeyedRegistry/keyed_registry.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <thread>
#include <vector>

#include "Basekit/runtime/guid.h"

namespace {

// Each test keeps objects of its own type, so each has a registry of its own.
template <int N>
struct Item {
    explicit Item(int v, int* destroyed = nullptr) : value(v), destroyed_(destroyed) {}
    ~Item() {
        if (destroyed_) ++*destroyed_;
    }
    int value;
    int* destroyed_;
};

GUID Key(const char16_t* text) {
    GUID g{};
    util::StringToGuid(text, g);
    return g;
}

TEST(KeyedRegistry, ListsKeysInTheOrderOfTheirStoredBytes) {
    auto& r = util::CKeyedRegistry<Item<1>>::Instance();
    const GUID one = Key(u"{00000001-0000-0000-0000-000000000000}");
    const GUID big = Key(u"{00000100-0000-0000-0000-000000000000}");
    const GUID last = Key(u"{00000000-0000-0000-0000-0000000000ff}");
    r.Insert(one, boost::make_shared<Item<1>>(1));
    r.Insert(last, boost::make_shared<Item<1>>(3));
    r.Insert(big, boost::make_shared<Item<1>>(2));

    std::vector<GUID> keys;
    r.ListKeys(keys);
    ASSERT_EQ(keys.size(), 3u);
    // The first group is stored lowest byte first: 00 01 00 00 sorts before 01 00 00 00.
    EXPECT_EQ(util::GuidToString(keys[0]), "{00000000-0000-0000-0000-0000000000ff}");
    EXPECT_EQ(util::GuidToString(keys[1]), "{00000100-0000-0000-0000-000000000000}");
    EXPECT_EQ(util::GuidToString(keys[2]), "{00000001-0000-0000-0000-000000000000}");
    EXPECT_EQ(&r, &util::CKeyedRegistry<Item<1>>::Instance());
}

TEST(KeyedRegistry, InsertReplacesAndReleasesRemoveAndFindReportAbsence) {
    auto& r = util::CKeyedRegistry<Item<2>>::Instance();
    const GUID key = Key(u"{b954a3dc-e92f-4b1f-8fee-78fad1af5388}");
    int destroyed = 0;
    const GUID returned = r.Insert(key, boost::make_shared<Item<2>>(1, &destroyed));
    EXPECT_EQ(util::GuidToString(returned), util::GuidToString(key));
    EXPECT_TRUE(r.Contains(key));

    EXPECT_EQ(util::GuidToString(r.Insert(key, boost::make_shared<Item<2>>(2, &destroyed))), util::GuidToString(key));
    EXPECT_EQ(destroyed, 1);  // the replaced object had no other owner
    EXPECT_EQ(r.Find(key)->value, 2);

    auto kept = r.Find(key);
    EXPECT_TRUE(r.Remove(key));
    EXPECT_EQ(destroyed, 1);  // the caller's reference keeps it alive
    EXPECT_EQ(kept->value, 2);
    EXPECT_FALSE(r.Remove(key));
    EXPECT_FALSE(r.Contains(key));
    try {
        r.Find(key);
        FAIL() << "no throw";
    } catch (const exc::runtime_exc_t& e) {
        EXPECT_STREQ(e.what(), "Object with specified key was not found. [{b954a3dc-e92f-4b1f-8fee-78fad1af5388}]");
    }
}

TEST(KeyedRegistry, FirstUseFromManyThreadsMakesOneInstance) {
    std::vector<std::thread> threads;
    std::vector<util::CKeyedRegistry<Item<3>>*> seen(8);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            auto& r = util::CKeyedRegistry<Item<3>>::Instance();
            seen[i] = &r;
            GUID g{};
            g.Data1 = static_cast<unsigned long>(i);
            r.Insert(g, boost::make_shared<Item<3>>(i));
        });
    for (auto& t : threads) t.join();
    for (auto* p : seen) EXPECT_EQ(p, seen[0]);
    std::vector<GUID> keys;
    seen[0]->ListKeys(keys);
    EXPECT_EQ(keys.size(), 8u);
}

}  // namespace
