#include "Basekit/runtime/exceptions.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <stdexcept>
#include <thread>

#include <boost/system/system_error.hpp>

namespace {

TEST(ExcBase, WhatJoinsEntriesAndMarksTraces) {
    exc::exc_base_t e;
    EXPECT_STREQ(e.what(), "");
    e.add_trace("a");
    e.add_trace("b");
    EXPECT_STREQ(e.what(), "--tr:a\n--tr:b");
    exc::exc_base_t m("A");
    m.add_trace("B");
    EXPECT_STREQ(m.what(), "A\n--tr:B");
    EXPECT_EQ(exc::exc_base_t("").entries().size(), 1u);
}

TEST(ExcBase, RecordsCreatingThread) {
    exc::exc_base_t here;
    EXPECT_EQ(here.thread_id(), GetCurrentThreadId());
    std::uint32_t other = 0;
    std::thread([&] { other = exc::runtime_exc_t("x").thread_id(); }).join();
    EXPECT_NE(other, here.thread_id());
    exc::runtime_exc_t copied = exc::runtime_exc_t("x");
    std::uint32_t cloneThread = 0;
    std::thread([&] { cloneThread = copied.clone()->thread_id(); }).join();
    EXPECT_EQ(cloneThread, copied.thread_id());
}

TEST(ExcBase, CloneAndRethrowKeepTheClass) {
    exc::win_sys_exc_t w("msg", ERROR_ACCESS_DENIED);
    auto c = w.clone();
    ASSERT_NE(dynamic_cast<exc::win_sys_exc_t*>(c.get()), nullptr);
    EXPECT_EQ(dynamic_cast<exc::win_sys_exc_t*>(c.get())->code(), 5);
    EXPECT_THROW(c->rethrow(), exc::win_sys_exc_t);
    exc::runtime_exc_t r("r");
    r.set_code(9);
    try {
        r.clone()->rethrow();
    } catch (const exc::runtime_exc_t& e) {
        EXPECT_EQ(e.code(), 9);
        EXPECT_STREQ(e.what(), "r");
    }
}

TEST(RuntimeExc, PatternConstructorKeepsLastError) {
    SetLastError(ERROR_SHARING_VIOLATION);
    exc::runtime_exc_t e("Value %1 of %2.", 3, std::string("x"));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_STREQ(e.what(), "Value 3 of x.");
    EXPECT_EQ(e.code(), 0);
}

TEST(WinSysExc, SystemTextThenMessageThenCode) {
    SetLastError(ERROR_BROKEN_PIPE);
    exc::win_sys_exc_t e("Failed to open [%1].", "C:\\a", ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
    EXPECT_STREQ(e.what(),
                 "The system cannot find the file specified.\nFailed to open [C:\\a].\n--tr:Error code: 0x00000002");
    EXPECT_EQ(e.code(), 2);
}

TEST(ComExc, DescriptionlessTextIsTheTail) {
    exc::com_exc_t e(E_FAIL, "M");
    ASSERT_EQ(e.entries().size(), 2u);
    EXPECT_EQ(e.entries()[0].text, " Error code: 0x80004005");
    EXPECT_EQ(e.entries()[1].text, "M");
    EXPECT_EQ(e.code(), E_FAIL);
}

TEST(Rethrow, OwnExceptionTravelsOnWithItsClass) {
    try {
        try {
            throw exc::win_sys_exc_t("inner", ERROR_ACCESS_DENIED);
        } catch (const std::exception& e) {
            exc::rethrow_with_trace("outer", e);
        }
    } catch (const exc::win_sys_exc_t& e) {
        ASSERT_EQ(e.entries().size(), 4u);
        EXPECT_EQ(e.entries()[3].text, "outer");
        EXPECT_TRUE(e.entries()[3].is_trace);
        return;
    }
    FAIL() << "win_sys_exc_t expected";
}

TEST(Rethrow, ForeignExceptionBecomesRuntimeExc) {
    try {
        try {
            throw std::runtime_error("io");
        } catch (const std::exception& e) {
            exc::rethrow_with_trace("ctx", e);
        }
    } catch (const exc::runtime_exc_t& e) {
        EXPECT_EQ(e.code(), 0);
        EXPECT_STREQ(e.what(), "io\n--tr:ctx");
        return;
    }
    FAIL() << "runtime_exc_t expected";
}

}  // namespace
