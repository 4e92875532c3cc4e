/*
 * Checks the texts of the special exceptions, what survives cloning and rethrowing, the form of
 * the captured stack lines and the type names used in cast failures. The rethrow tests nest two
 * try blocks: the inner one catches the exact class, the outer one the root, which shows whether
 * the class was kept. The locked-file test starts a child process that keeps the file open and
 * signals through a ready file, so the lookup has a real holder to name.
 */
#include "Basekit/exc/special_exc.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <utility>
#include <thread>

#include "Basekit/logging/memory_receiver.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/mem_writer.h"
#include "Basekit/runtime/unicode.h"
#include "tests/support/test_support.h"

namespace {

// The search resumes one character after each match, so overlapping matches count: "aa" occurs
// twice in "aaa".
std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
    return n;
}

TEST(SpecialExceptions, NotImplementedTexts) {
    EXPECT_STREQ(exc::CNotImplExc("Open").what(), "Method Open is not implemented.");
    EXPECT_STREQ(exc::CNotImplExc("CFile", "Open").what(), "Method CFile::Open is not implemented.");
    // Only numbered placeholders are replaced: braces in a name stay.
    EXPECT_STREQ(exc::CNotImplExc("Write{}", "%2").what(), "Method Write{}::%2 is not implemented.");
    // Its copies are plain exceptions of the root class.
    const exc::CNotImplExc e("Open");
    auto copy = e.clone();
    // The class has no clone of its own, so the root's copy keeps the message but loses the class.
    EXPECT_EQ(dynamic_cast<exc::CNotImplExc*>(copy.get()), nullptr);
    EXPECT_STREQ(copy->what(), e.what());
}

TEST(SpecialExceptions, CopiesKeepOrLoseTheirClassAsEachClassSays) {
    const exc::CRemoteExc remote("peer failed", 7);
    auto copy = remote.clone();
    auto* typed = dynamic_cast<exc::CRemoteExc*>(copy.get());
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(typed->code(), 7);
    EXPECT_EQ(typed->thread_id(), remote.thread_id());
    bool caughtAsRemote = false, caughtAsRoot = false;
    // If rethrow threw a CRemoteExc, the inner handler would take it and the outer one would not
    // run.
    try {
        try {
            remote.rethrow();
        } catch (const exc::CRemoteExc&) {
            caughtAsRemote = true;
        }
    } catch (const exc::exc_base_t& e) {
        caughtAsRoot = true;
        EXPECT_STREQ(e.what(), "peer failed");
    }
    EXPECT_FALSE(caughtAsRemote);
    EXPECT_TRUE(caughtAsRoot);
    EXPECT_EQ(exc::CRemoteExc("x").code(), 0);

    const exc::CAlreadyExistsExc exists("C:\\a\\b.txt");
    EXPECT_STREQ(exists.what(), "File already exists: [C:\\a\\b.txt]");
    auto existsCopy = exists.clone();
    ASSERT_NE(dynamic_cast<exc::CAlreadyExistsExc*>(existsCopy.get()), nullptr);
    EXPECT_EQ(dynamic_cast<exc::CAlreadyExistsExc*>(existsCopy.get())->path(), "C:\\a\\b.txt");
    EXPECT_THROW(exists.rethrow(), exc::exc_base_t);

    // The stream form is the root's: the code and the path are not written.
    CMemWriter a, b;
    remote.serialize(a);
    exc::exc_base_t("peer failed").serialize(b);
    EXPECT_EQ(a.bytes(), b.bytes());
}

TEST(StackLines, ModuleBasesAndFrameAddresses) {
    const auto bases = exc::capture_module_bases();
    // All code lies in the program: one line.
    ASSERT_EQ(bases.size(), 1u);
    EXPECT_TRUE(std::regex_match(bases[0], std::regex("Executable base address: 0x[0-9a-f]{16}"))) << bases[0];

    const auto lines = exc::capture_stack(0);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], bases[0]);
    EXPECT_TRUE(std::regex_match(lines[1], std::regex("FnAddrArray: ([0-9a-f]{16},)+"))) << lines[1];
    // Each address is followed by a comma, the last one included, so counting commas counts
    // frames; 56 is the most a capture holds.
    EXPECT_LE(Count(lines[1], ","), 56u);

    // No frames at all: the line is still there, bare.
    EXPECT_EQ(exc::capture_stack(56).back(), "FnAddrArray: ");
    EXPECT_EQ(exc::capture_stack(1000).back(), "FnAddrArray: ");
}

TEST(RuntimeTypeName, NamesTypesAsWindowsDoes) {
    // Integers other than character types are named by size and sign, so std::uint64_t and
    // unsigned long long give one name even where they are distinct types. The const double entry
    // shows that qualifiers are dropped first.
    const std::pair<std::string, std::string> names[] = {
        {exc::RuntimeTypeName<std::uint64_t>(), "unsigned __int64"},
        {exc::RuntimeTypeName<std::int64_t>(), "__int64"},
        {exc::RuntimeTypeName<unsigned long long>(), "unsigned __int64"},
        {exc::RuntimeTypeName<long long>(), "__int64"},
        {exc::RuntimeTypeName<std::size_t>(), "unsigned __int64"},
        {exc::RuntimeTypeName<std::uint32_t>(), "unsigned int"},
        {exc::RuntimeTypeName<std::int32_t>(), "int"},
        {exc::RuntimeTypeName<DWORD>(), "unsigned int"},
        {exc::RuntimeTypeName<std::uint16_t>(), "unsigned short"},
        {exc::RuntimeTypeName<std::int16_t>(), "short"},
        {exc::RuntimeTypeName<std::uint8_t>(), "unsigned char"},
        {exc::RuntimeTypeName<std::int8_t>(), "signed char"},
        {exc::RuntimeTypeName<char>(), "char"},
        {exc::RuntimeTypeName<char16_t>(), "char16_t"},
        {exc::RuntimeTypeName<bool>(), "bool"},
        {exc::RuntimeTypeName<const double>(), "double"},
    };
    for (const auto& [got, expected] : names) EXPECT_EQ(got, expected);
}

TEST(StackLines, CheckedCastFailureCarriesItsStack) {
    // Capturing the stack must leave the last error as it was, because callers may still read it
    // after building the exception.
    SetLastError(1234);
    const exc::CRuntimeExcWithStack e("Unable to cast value from [%1] to [%2]. Value: [%3]", "unsigned __int64",
                                      "unsigned int", static_cast<std::uint64_t>(4294967296ULL));
    EXPECT_EQ(GetLastError(), 1234u);
    const auto& entries = e.entries();
    // At least four: the message, the "Stack:" heading, one or more module base lines and the
    // address line, which is last.
    ASSERT_GE(entries.size(), 4u);
    EXPECT_EQ(entries[0].text, "Unable to cast value from [unsigned __int64] to [unsigned int]. Value: [4294967296]");
    EXPECT_FALSE(entries[0].is_trace);
    EXPECT_EQ(entries[1].text, "Stack:");
    EXPECT_TRUE(entries[1].is_trace);
    EXPECT_EQ(entries[2].text.rfind("Executable base address: 0x", 0), 0u);
    EXPECT_EQ(entries.back().text.rfind("FnAddrArray: ", 0), 0u);
    const std::string what = e.what();
    EXPECT_NE(what.find("\n--tr:Stack:\n--tr:Executable base address: 0x"), std::string::npos);
    EXPECT_NE(what.find("\n--tr:FnAddrArray: "), std::string::npos);
    // The text ends with the address line, and that line ends with the comma after its last
    // address.
    EXPECT_EQ(what.back(), ',');
    // Copies keep the class and the stack.
    EXPECT_THROW(e.rethrow(), exc::CRuntimeExcWithStack);
    EXPECT_STREQ(e.clone()->what(), e.what());
    // Arguments are placed by number, not by position: %3 stands first in this pattern and still
    // takes the third value, with its sign.
    const exc::CRuntimeExcWithStack negative("v=%3 (%1->%2)", "int", "unsigned int", -5);
    EXPECT_EQ(negative.entries()[0].text, "v=-5 (int->unsigned int)");
}

// Kept out of line so that the throwing function has a stack frame of its own.
__attribute__((noinline)) void FailInternally() { throw exc::CKorvoInternalError("Queue index out of range."); }

TEST(InternalError, LogsItselfOnceWithItsStack) {
    // The capture must be in place before the throw, since the exception logs itself while it is
    // being constructed.
    logging::scoped_log_capture_t capture;
    std::string what;
    try {
        try {
            FailInternally();
        } catch (const exc::exc_base_t& e) {
            // Taken before the outer trace is added, so this text ends with the stack and lacks
            // the "Failed to process the queue." line.
            what = e.what();
            auto copy = e.clone();
            exc::rethrow_with_trace("Failed to process the queue.", e);
        }
    } catch (const exc::CKorvoInternalError& e) {
        // Rethrowing through the catch-block helper, cloning and rethrowing copies log nothing more.
        EXPECT_THROW(e.rethrow(), exc::CKorvoInternalError);
    }
    const std::string log = capture.text();
    // One record although the exception was cloned, rethrown with a trace and rethrown again: only
    // the message constructor writes to the log.
    EXPECT_EQ(Count(log, "ERR |"), 1u) << log;
    EXPECT_EQ(Count(log, "Queue index out of range."), 1u) << log;
    EXPECT_NE(log.find("--tr:[KorvoInternalError]"), std::string::npos) << log;
    EXPECT_NE(log.find("--tr:Stack:"), std::string::npos) << log;
    EXPECT_NE(log.find("--tr:FnAddrArray: "), std::string::npos) << log;
    EXPECT_NE(log.find("An exception was thrown from thread [" + std::to_string(GetCurrentThreadId()) + "]"),
              std::string::npos)
        << log;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the part after it holds addresses that vary.
    EXPECT_EQ(what.rfind("Queue index out of range.\n--tr:[KorvoInternalError]\n--tr:Stack:\n", 0), 0u) << what;
}

bool WaitForFile(const std::string& path) {
    // Polls up to 1000 times at 5 ms, so it gives up after about five seconds; the last check
    // decides the result, even if the file appeared during the final sleep.
    for (int i = 0; i < 1000 && ::access(path.c_str(), F_OK) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return ::access(path.c_str(), F_OK) == 0;
}

KORVO_TEST_CHILD(exc_hold) {
    // Share mode 0 refuses other opens while this handle lives. It is not closed here, so the hold
    // lasts until the process ends.
    HANDLE file = CreateFileW(u"C:\\locked.log", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 2;
    // Written only once the file is held, so a parent that sees the ready file can rely on the
    // lock. If the open fails, no file appears and the parent's wait times out.
    std::ofstream(args.at(0)) << "ready";
    // Bounds the child's life to about ten minutes should nothing stop it earlier.
    for (int i = 0; i < 600; ++i) ::sleep(1);
    return 0;
}

TEST(LockedFile, NamesTheHoldersAfterItsOwnLine) {
    korvo::test::ScopedHostRoot root;
    HANDLE f = CreateFileW(u"C:\\locked.log", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    // The child opens the file without sharing, which would fail while this handle was open; the
    // parent would also count as a holder.
    CloseHandle(f);

    // The constructor does not test for a lock: the first line says "is locked" for a free file
    // too. The lookup's answer for no holders is text, not an empty string, so it is appended.
    const exc::file_locked_exc_t free("C:\\locked.log");
    ASSERT_EQ(free.entries().size(), 1u);
    EXPECT_EQ(free.entries()[0].text,
              "File [C:\\locked.log] is locked.\nFile 'C:\\locked.log' locked by 0 processes:\n");

    const std::string ready = root.Path() + "/ready";
    korvo::test::ChildProcess child("exc_hold", {ready});
    ASSERT_TRUE(WaitForFile(ready));
    const exc::file_locked_exc_t held("C:\\locked.log");
    ASSERT_EQ(held.entries().size(), 1u);
    // Only the start is compared, up to the child's process id and its type; what follows
    // describes the process and is not fixed by the test.
    const std::string head = "File [C:\\locked.log] is locked.\nFile 'C:\\locked.log' locked by 1 processes:\n  [" +
                             std::to_string(child.Pid()) + ":Console] ";
    EXPECT_EQ(held.entries()[0].text.substr(0, head.size()), head) << held.what();

    auto copy = held.clone();
    ASSERT_NE(dynamic_cast<exc::file_locked_exc_t*>(copy.get()), nullptr);
    EXPECT_EQ(dynamic_cast<exc::file_locked_exc_t*>(copy.get())->path(), "C:\\locked.log");
    bool caughtAsLocked = false;
    try {
        try {
            held.rethrow();
        } catch (const exc::file_locked_exc_t&) {
            caughtAsLocked = true;
        }
    } catch (const exc::exc_base_t&) {
    }
    EXPECT_FALSE(caughtAsLocked);
}

TEST(LockedFile, AFailedLookupLeavesTheBareLine) {
    const std::string path = "C:\\x.log";
    // A forced text conversion failure makes the holder lookup come back empty, so the message is
    // the bare line without a line feed. The fault is cleared right after construction so that it
    // cannot reach later conversions.
    pal::SetTextConversionFault(ERROR_NO_UNICODE_TRANSLATION, 1);
    const exc::file_locked_exc_t e(path);
    pal::SetTextConversionFault(0);
    EXPECT_STREQ(e.what(), "File [C:\\x.log] is locked.");
}

}  // namespace
