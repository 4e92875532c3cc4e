/*
 * Drives the lookup through its outcomes: no manager, a writer holding the lock, creation shared
 * by many threads, and a constructor that throws. GetFails turns whichever exception leaves the
 * lookup into a kind and a text, so a test can check the class and the trace line together. Tests
 * that need a manager install a fresh one first, and the fixture removes it afterwards.
 */
#include "Basekit/ctx/singleton_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace korvo_test {

struct Widget {
    int value = 7;
};

std::atomic<int> fragileBuilds{0};
struct Fragile {
    Fragile() {
        // The increment comes before the throw, so a failed build is counted too. The count is not
        // reset: only the first construction in the process throws.
        if (fragileBuilds++ == 0) throw std::runtime_error("first build fails");
    }
};

}  // namespace korvo_test

namespace {

struct Failure {
    std::string kind;
    std::string what;
};

// A foreign exception such as std::runtime_error arrives as runtime_exc_t, while the two manager
// failures keep their class through the added trace.
template <class T>
Failure GetFails() {
    try {
        util::CSingletonManager::Get<T>();
    } catch (const util::CSingletonManagerIsNotInitializedExc& e) {
        return {"manager", e.what()};
    } catch (const util::CSingletonIsNotInitializedExc& e) {
        return {"singleton", e.what()};
    } catch (const exc::runtime_exc_t& e) {
        return {"runtime", e.what()};
    }
    return {"none", ""};
}

class SingletonManager : public ::testing::Test {
protected:
    // The manager is process-wide, so without this a later test would find this one's singletons.
    ~SingletonManager() override { util::CSingletonManager::SetProcessManager(nullptr); }
};

}  // namespace

TEST_F(SingletonManager, WithoutAManagerEveryLookupFails) {
    Failure f = GetFails<korvo_test::Widget>();
    EXPECT_EQ(f.kind, "manager");
    EXPECT_EQ(f.what,
              "Singleton manager is not initialized\n--tr:Failed to get singleton. Type: [class korvo_test::Widget]");
}

TEST_F(SingletonManager, AWriterHoldingTheLockFailsLookups) {
    util::CSingletonManager::SetProcessManager(boost::make_shared<util::CSingletonManager>());
    boost::unique_lock<boost::shared_mutex> writer(util::singleton_manager_lock());
    Failure f;
    // The lookup only tries the lock, so the second thread fails at once and join returns although
    // the writer still holds it.
    std::thread([&] { f = GetFails<korvo_test::Widget>(); }).join();
    EXPECT_EQ(f.kind, "manager");
    EXPECT_EQ(
        f.what,
        "Singleton manager is locked for initializion\n--tr:Failed to get singleton. Type: [class korvo_test::Widget]");
}

TEST_F(SingletonManager, CreatesEachTypeOnceOnFirstRequest) {
    util::CSingletonManager::SetProcessManager(boost::make_shared<util::CSingletonManager>());
    std::vector<korvo_test::Widget*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (auto& slot : seen)
        threads.emplace_back([&slot] { slot = util::CSingletonManager::Get<korvo_test::Widget>().get(); });
    for (auto& t : threads) t.join();
    auto widget = util::CSingletonManager::Get<korvo_test::Widget>();
    // The manager keeps a reference to the widget, so the raw pointers stay valid after the
    // threads drop theirs.
    for (auto* p : seen) EXPECT_EQ(p, widget.get());
    EXPECT_EQ(widget->value, 7);
}

TEST_F(SingletonManager, AFailedCreationLeavesAnEmptyEntry) {
    util::CSingletonManager::SetProcessManager(boost::make_shared<util::CSingletonManager>());
    Failure first = GetFails<korvo_test::Fragile>();
    EXPECT_EQ(first.kind, "runtime");
    EXPECT_EQ(first.what, "first build fails\n--tr:Failed to get singleton. Type: [class korvo_test::Fragile]");
    Failure second = GetFails<korvo_test::Fragile>();
    EXPECT_EQ(second.kind, "singleton");
    EXPECT_EQ(second.what,
              "Singleton is not created. Type: [class korvo_test::Fragile]\n--tr:Failed to get singleton. Type: [class "
              "korvo_test::Fragile]");
    // Still 1: the second lookup met the empty entry and threw without constructing anything.
    EXPECT_EQ(korvo_test::fragileBuilds.load(), 1);
}
