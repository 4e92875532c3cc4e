/*
 * Checks the exc exceptions through their observable state: the entry list, the text from what(),
 * the code, the creating thread's id and the trace data. Most rethrow tests throw an inner
 * exception, call a helper inside the handler and inspect what leaves it. CatchAndRethrow captures
 * that result as an exception_ptr, which the test then throws again to read it by type. Tests on
 * the Win32 last error set a known value first and compare it straight after the call. The
 * remaining tests cover merging of trace data, full text, shared copies and message filters.
 */
#include "Basekit/runtime/exceptions.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <functional>
#include <stdexcept>
#include <thread>

#include <boost/system/system_error.hpp>

namespace {

TEST(ExcBase, WhatJoinsEntriesAndMarksTraces) {
    exc::exc_base_t e;
    EXPECT_STREQ(e.what(), "");
    // Only trace entries carry the "--tr:" mark in what(); entries are joined by a line break,
    // with none at the end.
    e.add_trace("a");
    e.add_trace("b");
    EXPECT_STREQ(e.what(), "--tr:a\n--tr:b");
    exc::exc_base_t m("A");
    m.add_trace("B");
    EXPECT_STREQ(m.what(), "A\n--tr:B");
    // An empty message still makes an entry, so a count of entries cannot be used to tell whether
    // there is any text.
    EXPECT_EQ(exc::exc_base_t("").entries().size(), 1u);
}

TEST(ExcBase, RecordsCreatingThread) {
    exc::exc_base_t here;
    EXPECT_EQ(here.thread_id(), GetCurrentThreadId());
    std::uint32_t other = 0;
    // join() ends before the comparison below, so the write to other is complete. The calling
    // thread is still running, so Windows cannot have given its id to the new thread.
    std::thread([&] { other = exc::runtime_exc_t("x").thread_id(); }).join();
    EXPECT_NE(other, here.thread_id());
    exc::runtime_exc_t copied = exc::runtime_exc_t("x");
    std::uint32_t cloneThread = 0;
    // The clone is made on a second thread but must report the id stored in its source: cloning
    // copies the id instead of taking a new one.
    std::thread([&] { cloneThread = copied.clone()->thread_id(); }).join();
    EXPECT_EQ(cloneThread, copied.thread_id());
}

TEST(ExcBase, CloneAndRethrowKeepTheClass) {
    exc::win_sys_exc_t w("msg", ERROR_ACCESS_DENIED);
    auto c = w.clone();
    ASSERT_NE(dynamic_cast<exc::win_sys_exc_t*>(c.get()), nullptr);
    // ERROR_ACCESS_DENIED is 5; the check goes through the cloned object, so the code has to
    // survive the copy as well as the class.
    EXPECT_EQ(dynamic_cast<exc::win_sys_exc_t*>(c.get())->code(), 5);
    EXPECT_THROW(c->rethrow(), exc::win_sys_exc_t);
    exc::runtime_exc_t r("r");
    r.set_code(9);
    try {
        // The clone is a temporary that is destroyed as the exception leaves this statement, so
        // the handler must be able to read the code and text without it.
        r.clone()->rethrow();
    } catch (const exc::runtime_exc_t& e) {
        EXPECT_EQ(e.code(), 9);
        EXPECT_STREQ(e.what(), "r");
    }
}

TEST(RuntimeExc, PatternConstructorKeepsLastError) {
    SetLastError(ERROR_SHARING_VIOLATION);
    // The 3 is a pattern argument, not an error code, which is why code() stays 0 below.
    exc::runtime_exc_t e("Value %1 of %2.", 3, std::string("x"));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_STREQ(e.what(), "Value 3 of x.");
    EXPECT_EQ(e.code(), 0);
}

TEST(WinSysExc, SystemTextThenMessageThenCode) {
    SetLastError(ERROR_BROKEN_PIPE);
    // The last argument is the error code and the one before it fills %1. The code is passed
    // explicitly, so the different last error set above must neither be used nor changed.
    exc::win_sys_exc_t e("Failed to open [%1].", "C:\\a", ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
    // The order is system text, caller's message, then the code as a trace of eight hex digits.
    // The first line is the English Windows text for code 2, so the match depends on the language
    // of system messages.
    EXPECT_STREQ(e.what(),
                 "The system cannot find the file specified.\nFailed to open [C:\\a].\n--tr:Error code: 0x00000002");
    EXPECT_EQ(e.code(), 2);
}

TEST(ComExc, DescriptionlessTextIsTheTail) {
    exc::com_exc_t e(E_FAIL, "M");
    ASSERT_EQ(e.entries().size(), 2u);
    // The leading space is part of the expected entry. The code text comes first and the caller's
    // message second.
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
        // The inner exception already holds three entries (system text, "inner" and the code
        // trace), so the added context is the fourth, at index 3.
        ASSERT_EQ(e.entries().size(), 4u);
        EXPECT_EQ(e.entries()[3].text, "outer");
        EXPECT_TRUE(e.entries()[3].is_trace);
        // Returning here skips the FAIL below, which is reached only if nothing was thrown.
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
        // A std::runtime_error carries no code, so the replacement reports 0 and keeps the foreign
        // text as its first entry.
        EXPECT_EQ(e.code(), 0);
        EXPECT_STREQ(e.what(), "io\n--tr:ctx");
        return;
    }
    FAIL() << "runtime_exc_t expected";
}

// Runs body inside a catch block of `thrown` and returns what the helper threw.
template <class Thrown, class Body>
std::exception_ptr CatchAndRethrow(Thrown thrown, Body body) {
    try {
        try {
            // Throws a copy with the static type Thrown, so callers must pass the exact class they
            // want to see caught.
            throw thrown;
        } catch (const std::exception& e) {
            // The body runs while the exception is still being handled, so a helper can pass on
            // the current exception as well as use the reference.
            body(e);
        }
    } catch (...) {
        return std::current_exception();
    }
    // Reached only when body returns without throwing.
    return nullptr;
}

TEST(Rethrow, BoostSystemErrorKeepsItsCode) {
    auto thrown = CatchAndRethrow(boost::system::system_error(10054, boost::system::system_category(), "recv"),
                                  [](const std::exception& e) { exc::rethrow_with_message("Read failed.", e); });
    try {
        std::rethrow_exception(thrown);
    } catch (const exc::runtime_exc_t& e) {
        EXPECT_EQ(e.code(), 10054);
        ASSERT_EQ(e.entries().size(), 2u);
        // A search backwards from position 0 can match only at the start, so this is a prefix
        // test. Boost appends the system's own description after "recv", and that part is not
        // compared.
        EXPECT_EQ(e.entries()[0].text.rfind("recv", 0), 0u);
        EXPECT_EQ(e.entries()[1].text, "Read failed.");
        EXPECT_FALSE(e.entries()[1].is_trace);
    }
}

TEST(Rethrow, PatternFormsFormatAndKeepLastError) {
    struct Case {
        const char* name;
        std::function<void(const std::exception&)> helper;
        std::string text;
        bool trace;
    };
    // Covers one to three arguments for messages and one to four for traces. Reversed numbers such
    // as "t %2%1" giving "t ba" show that arguments go by number, not by position.
    const Case cases[] = {
        {"message1", [](auto& e) { exc::rethrow_with_message("m %1", "a", e); }, "m a", false},
        {"message2", [](auto& e) { exc::rethrow_with_message("m %1 %2", "a", "b", e); }, "m a b", false},
        {"message3", [](auto& e) { exc::rethrow_with_message("m %1%2%3", "a", "b", "c", e); }, "m abc", false},
        {"trace1", [](auto& e) { exc::rethrow_with_trace("t %1", "a", e); }, "t a", true},
        {"trace2", [](auto& e) { exc::rethrow_with_trace("t %2%1", "a", "b", e); }, "t ba", true},
        {"trace3", [](auto& e) { exc::rethrow_with_trace("t {}{}{}", "a", "b", "c", e); }, "t abc", true},
        {"trace4", [](auto& e) { exc::rethrow_with_trace("t %4%3%2%1", "a", "b", "c", "d", e); }, "t dcba", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetLastError(ERROR_PIPE_BUSY);
        auto thrown = CatchAndRethrow(exc::runtime_exc_t("inner"), c.helper);
        // Compared before the exception is thrown again, so that nothing else can change the last
        // error first.
        EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
        try {
            std::rethrow_exception(thrown);
        } catch (const exc::runtime_exc_t& e) {
            ASSERT_EQ(e.entries().size(), 2u);
            EXPECT_EQ(e.entries()[1].text, c.text);
            EXPECT_EQ(e.entries()[1].is_trace, c.trace);
        }
    }
}

TEST(Rethrow, SameObjectTravelsOnWithItsThreadId) {
    exc::runtime_exc_t* original = nullptr;
    std::uint32_t creator = 0;
    std::exception_ptr thrown;
    std::thread([&] {
        try {
            try {
                throw exc::runtime_exc_t("made here");
            } catch (exc::runtime_exc_t& e) {
                original = &e;
                creator = e.thread_id();
                exc::rethrow_with_trace("ctx", e);
            }
        } catch (...) {
            // Carries the exception out of the thread; if it escaped the thread function, the
            // program would terminate.
            thrown = std::current_exception();
        }
    }).join();
    try {
        std::rethrow_exception(thrown);
    } catch (const exc::runtime_exc_t& e) {
        // Equal addresses mean that the helper passed on the thrown object itself and did not
        // build a new one.
        EXPECT_EQ(&e, original);
        EXPECT_EQ(e.thread_id(), creator);
    }
}

TEST(Rethrow, PropertiesMergeAndEventsAppend) {
    exc::runtime_exc_t inner("io");
    inner.trace_data().properties()["k"] = "existing";
    exc::trace_data_t props;
    props.properties()["k"] = "new";
    props.properties()["other"] = "v";
    props.add_event(1).add_event(6);
    // The key "k" is set on both sides and the value already in the exception must win, while
    // "other" is new and is added. Both events from props are appended.
    auto thrown = CatchAndRethrow(
        inner, [&](const std::exception& e) { exc::rethrow_with_trace_and_properties("w", e, props); });
    try {
        std::rethrow_exception(thrown);
    } catch (const exc::runtime_exc_t& e) {
        EXPECT_EQ(e.trace_data().properties().at("k"), "existing");
        EXPECT_EQ(e.trace_data().properties().at("other"), "v");
        ASSERT_EQ(e.trace_data().events().size(), 2u);
        EXPECT_TRUE(exc::has_trace_event(6, e));
        EXPECT_FALSE(exc::has_trace_event(5, e));
    }
    // A std::logic_error has no trace data of its own, so everything in props must arrive on the
    // new runtime_exc_t.
    auto foreign = CatchAndRethrow(std::logic_error("x"), [&](const std::exception& e) {
        exc::rethrow_with_message_and_properties("m", e, props);
    });
    try {
        std::rethrow_exception(foreign);
    } catch (const exc::runtime_exc_t& e) {
        EXPECT_STREQ(e.what(), "x\nm");
        EXPECT_TRUE(exc::has_trace_event(1, e));
    }
    auto pattern = CatchAndRethrow(std::logic_error("x"), [&](const std::exception& e) {
        exc::rethrow_with_trace_and_properties("p %1", "a", e, props);
    });
    try {
        std::rethrow_exception(pattern);
    } catch (const exc::runtime_exc_t& e) {
        EXPECT_STREQ(e.what(), "x\n--tr:p a");
        EXPECT_EQ(e.trace_data().events().size(), 2u);
    }
}

TEST(TraceData, MergeKeepsExistingPropertiesAndAppendsEvents) {
    exc::trace_data_t a;
    a.properties()["k"] = "a";
    a.add_event(4);
    exc::trace_data_t b;
    b.properties()["k"] = "b";
    b.add_event(4);
    b.add_event(5, "t");
    // Properties are unique by key, but events are not: event 4 is in both lists and is kept
    // twice, giving 1 + 2 = 3 events with "t" last.
    a.merge(b);
    EXPECT_EQ(a.properties().at("k"), "a");
    ASSERT_EQ(a.events().size(), 3u);
    EXPECT_EQ(a.events()[2].text, "t");
}

TEST(FullText, AppendsTraceDataText) {
    exc::runtime_exc_t e("w");
    EXPECT_EQ(exc::full_text(e), "w");
    e.trace_data().properties()["k"] = "v";
    e.add_event(5);
    // No line break separates the property from the event; the breaks stand only after the message
    // and at the end.
    EXPECT_EQ(exc::full_text(e), "w\n--tr:property:k:v--tr:event:5:\n");
    EXPECT_EQ(exc::full_text(std::runtime_error("plain")), "plain");
}

TEST(ToSharedExc, ClonesOwnOrWrapsForeign) {
    exc::win_sys_exc_t w("m", 5);
    auto own = exc::to_shared_exc(w);
    EXPECT_NE(dynamic_cast<exc::win_sys_exc_t*>(own.get()), nullptr);
    // The source lives on the stack, so the shared pointer must own a separate object.
    EXPECT_NE(own.get(), &w);
    auto foreign = exc::to_shared_exc(std::runtime_error("text"));
    auto* r = dynamic_cast<exc::runtime_exc_t*>(foreign.get());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->code(), 0);
    EXPECT_STREQ(r->what(), "text");
    // An exception from outside the family has no events, and the query answers false instead of
    // failing.
    EXPECT_FALSE(exc::has_trace_event(1, std::runtime_error("x")));
}

// Replaces every "secret" with "****". The search restarts from the beginning each time and still
// ends, because the inserted stars contain no letters and so cannot form a new match.
class MaskSecret : public exc::text_filter_t {
public:
    std::string filter(const std::string& text) const override {
        std::string out = text;
        for (auto pos = out.find("secret"); pos != std::string::npos; pos = out.find("secret"))
            out.replace(pos, 6, "****");
        return out;
    }
};

TEST(ExcBase, TransformMessagesFiltersEveryEntryAndKeepsFlags) {
    exc::runtime_exc_t e("token secret");
    e.add_trace("secret again");
    auto filter = boost::shared_ptr<const exc::text_filter_t>(new MaskSecret);
    e.transform_messages(filter);
    EXPECT_STREQ(e.what(), "token ****\n--tr:**** again");
    EXPECT_TRUE(e.entries()[1].is_trace);
    // After the call the test holds the only reference, so the exception must not keep the filter.
    EXPECT_EQ(filter.use_count(), 1);
}

}  // namespace
