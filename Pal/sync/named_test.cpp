#include <gtest/gtest.h>

#include <windows.h>

#include <unistd.h>

#include <string>
#include <thread>

#include "tests/support/test_support.h"

namespace {

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Child roles: each gets the object name as its argument.
KORVO_TEST_CHILD(sync_release_named_semaphore) {
    HANDLE s = CreateSemaphoreW(nullptr, 0, 10, Wide(args.at(0)).c_str());
    if (!s) return 2;
    if (GetLastError() != ERROR_ALREADY_EXISTS) return 3;
    return ReleaseSemaphore(s, 1, nullptr) ? 0 : 4;
}

KORVO_TEST_CHILD(sync_set_named_event) {
    HANDLE e = OpenEventW(EVENT_MODIFY_STATE, FALSE, Wide(args.at(0)).c_str());
    if (!e) return 2;
    return SetEvent(e) ? 0 : 4;
}

KORVO_TEST_CHILD(sync_create_and_die) {
    HANDLE s = CreateSemaphoreA(nullptr, 3, 10, args.at(0).c_str());
    if (!s) return 2;
    _exit(0);  // no clean-up, as in a crash
}

struct NamedObjects : testing::Test {
    korvo::test::ScopedHostRoot root;
};

TEST_F(NamedObjects, SecondCreateOpensTheSameObject) {
    SetLastError(ERROR_ALREADY_EXISTS);
    HANDLE a = CreateEventW(nullptr, TRUE, FALSE, u"Korvo-Event-A");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    HANDLE b = CreateEventA(nullptr, FALSE, TRUE, "Korvo-Event-A");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_NE(a, b);
    EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_TIMEOUT) << "the existing state and kind are kept";
    SetEvent(a);
    EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0) << "still the manual-reset event of the first call";
    HANDLE c = OpenEventW(SYNCHRONIZE, FALSE, u"Global\\Korvo-Event-A");
    ASSERT_NE(c, nullptr) << "the Global prefix names the same namespace";
    ResetEvent(c);
    EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_TIMEOUT);
    for (HANDLE h : {a, b, c}) CloseHandle(h);
}

TEST_F(NamedObjects, NamesFailAsOnWindows) {
    HANDLE sem = CreateSemaphoreW(nullptr, 0, 1, u"Korvo-Shared-Name");
    ASSERT_NE(sem, nullptr);
    std::u16string tooLong(MAX_PATH + 1, u'x');
    struct Case {
        const char* label;
        HANDLE (*call)(const std::u16string&);
        std::u16string name;
        DWORD error;
    };
    auto createEvent = +[](const std::u16string& n) { return CreateEventW(nullptr, TRUE, FALSE, n.c_str()); };
    auto openEvent = +[](const std::u16string& n) { return OpenEventW(SYNCHRONIZE, FALSE, n.c_str()); };
    auto openSemaphore = +[](const std::u16string& n) { return OpenSemaphoreW(SYNCHRONIZE, FALSE, n.c_str()); };
    const Case cases[] = {
        {"event over a semaphore", createEvent, u"Korvo-Shared-Name", ERROR_INVALID_HANDLE},
        {"open event of a semaphore", openEvent, u"Korvo-Shared-Name", ERROR_INVALID_HANDLE},
        {"open missing", openSemaphore, u"Korvo-No-Such", ERROR_FILE_NOT_FOUND},
        {"names are case-sensitive", openSemaphore, u"korvo-shared-name", ERROR_FILE_NOT_FOUND},
        {"backslash", createEvent, u"Korvo\\Sub", ERROR_PATH_NOT_FOUND},
        {"too long", createEvent, tooLong, ERROR_FILENAME_EXCED_RANGE},
    };
    for (const auto& c : cases) {
        SetLastError(0);
        EXPECT_EQ(c.call(c.name), nullptr) << c.label;
        EXPECT_EQ(GetLastError(), c.error) << c.label;
    }
    std::u16string odd = u"Korvo/\u00e9 \U0001F600:*?";
    HANDLE e1 = CreateEventW(nullptr, TRUE, FALSE, odd.c_str());
    ASSERT_NE(e1, nullptr) << "any character but the backslash";
    HANDLE e2 = OpenEventW(SYNCHRONIZE, FALSE, odd.c_str());
    EXPECT_NE(e2, nullptr);
    std::u16string longest(MAX_PATH, u'\u00e9');
    HANDLE e3 = CreateEventW(nullptr, TRUE, FALSE, longest.c_str());
    EXPECT_NE(e3, nullptr);
    for (HANDLE h : {sem, e1, e2, e3}) CloseHandle(h);
}

TEST_F(NamedObjects, ObjectEndsWithItsLastHandle) {
    HANDLE a = CreateSemaphoreW(nullptr, 2, 5, u"Korvo-Lifetime");
    HANDLE b = OpenSemaphoreW(SEMAPHORE_ALL_ACCESS, FALSE, u"Korvo-Lifetime");
    ASSERT_NE(b, nullptr);
    CloseHandle(a);
    EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0) << "alive while one handle remains";
    CloseHandle(b);

    SetLastError(0);
    EXPECT_EQ(OpenSemaphoreW(SEMAPHORE_ALL_ACCESS, FALSE, u"Korvo-Lifetime"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    HANDLE c = CreateSemaphoreW(nullptr, 0, 1, u"Korvo-Lifetime");
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS) << "a new object under the old name";
    EXPECT_EQ(WaitForSingleObject(c, 0), WAIT_TIMEOUT);
    CloseHandle(c);
}

TEST_F(NamedObjects, ChildReleasesParentsSemaphore) {
    HANDLE s = CreateSemaphoreW(nullptr, 0, 0x40000000, u"Korvo-Answer-Count");
    ASSERT_EQ(GetLastError(), ERROR_SUCCESS);
    DWORD result = 0;
    std::thread waiter([&] { result = WaitForSingleObject(s, 20000); });
    korvo::test::ChildProcess child("sync_release_named_semaphore", {"Korvo-Answer-Count"});
    EXPECT_EQ(child.Wait(), 0);
    waiter.join();
    EXPECT_EQ(result, WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
    CloseHandle(s);
}

TEST_F(NamedObjects, ChildSetsParentsEventAmongOthers) {
    HANDLE local = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE named = CreateEventW(nullptr, FALSE, FALSE, u"Korvo-Close-Event");
    HANDLE both[2] = {local, named};
    korvo::test::ChildProcess child("sync_set_named_event", {"Korvo-Close-Event"});
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 20000), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_EQ(WaitForSingleObject(named, 0), WAIT_TIMEOUT) << "auto-reset across processes";
    CloseHandle(local);
    CloseHandle(named);
}

TEST_F(NamedObjects, NameLeftByACrashedProcessIsCreatedAfresh) {
    korvo::test::ChildProcess child("sync_create_and_die", {"Korvo-Crashed"});
    ASSERT_EQ(child.Wait(), 0);
    SetLastError(0);
    EXPECT_EQ(OpenSemaphoreA(SYNCHRONIZE, FALSE, "Korvo-Crashed"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    HANDLE s = CreateSemaphoreA(nullptr, 0, 1, "Korvo-Crashed");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT) << "not the dead process's count of 3";
    CloseHandle(s);
}

}  // namespace
