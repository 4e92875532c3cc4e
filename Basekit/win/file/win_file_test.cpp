/*
 * Drives win::win_file_t over handles of one small file, in synchronous and overlapped mode. The
 * fixture swaps the write-retry pause for a recorder, so retries run without waiting and their
 * delays can be compared. Failures come from injected faults, from handles with too few rights or
 * from a handle value that is no file, and the tests check the error code and the text that names
 * the path. Where content is read back, the file object is released first. The last tests cover
 * the workload counters, the names of the seek methods and ReadAll.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <windows.h>

#include "Basekit/logging/memory_receiver.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/threads/workload.h"
#include "Basekit/win/file/win_file.h"
#include "Pal/files/files_test_util.h"
#include "Pal/files/hostpaths.h"

namespace {

using files_test::ReadText;
using files_test::WriteText;

const std::u16string kPath = u"C:\\data\\f.bin";

// Counts matches that do not overlap, since the search resumes behind each hit: "aa" is found
// twice in "aaaa". `part` must not be empty, or the position would not move on.
std::size_t CountOf(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + part.size())) ++n;
    return n;
}

class WinFileTest : public files_test::FilesTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(CreateDirectoryW(u"C:\\data", nullptr));
        // Retries return at once and leave their delay in pauses_, so the endless case does not
        // sleep through its 43.5 seconds. The recorder refers to this fixture, which is why
        // TearDown must remove it.
        win::SetWriteRetryPause([this](DWORD ms) { pauses_.push_back(ms); });
    }
    void TearDown() override {
        win::SetWriteRetryPause(nullptr);
        files_test::FilesTest::TearDown();
    }

    // A file object over a fresh handle of kPath.
    std::unique_ptr<win::win_file_t> Open(bool async, DWORD access = GENERIC_READ | GENERIC_WRITE,
                                          DWORD disposition = OPEN_ALWAYS) {
        // OPEN_ALWAYS, the default, keeps what WriteText stored, while CREATE_ALWAYS starts empty.
        // Only FILE_SHARE_READ is granted, so a test must release a writing object before it opens
        // the file again.
        HANDLE h = CreateFileW(kPath.c_str(), access, FILE_SHARE_READ, nullptr, disposition,
                               async ? FILE_FLAG_OVERLAPPED : FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
        // The object owns the handle from here. The `true` switches its performance traces off.
        return std::make_unique<win::win_file_t>(h, util::dual_string_t(kPath), true, async);
    }

    std::vector<DWORD> pauses_;
};

// ---- writes and their retries -----------------------------------------------------

struct RetryCase {
    const char* name;
    DWORD error;
    int failures;      // injected failures before writes succeed; -1: all of them
    DWORD thrownCode;  // 0: the write succeeds
    std::vector<DWORD> pauses;
};

// Delays when no attempt succeeds: 49 pauses lie between 50 attempts. They grow from 0 by 100 ms,
// so k = 1 gives 0, k = 10 gives 900, and from k = 11 on the cap of 1000 holds.
std::vector<DWORD> EndlessLockPauses() {
    std::vector<DWORD> p;
    for (DWORD k = 1; k < 50; ++k) p.push_back(std::min<DWORD>(1000, 100 * (k - 1)));
    return p;
}

TEST_F(WinFileTest, WriteRetriesOnlyLockAndUserBufferFailures) {
    const std::vector<RetryCase> cases = {
        {"two lock violations", ERROR_LOCK_VIOLATION, 2, 0, {0, 100}},
        {"one user buffer failure", ERROR_INVALID_USER_BUFFER, 1, 0, {0}},
        {"endless lock violations", ERROR_LOCK_VIOLATION, -1, ERROR_LOCK_VIOLATION, EndlessLockPauses()},
        {"disk full", ERROR_DISK_FULL, 1, ERROR_DISK_FULL, {}},
    };
    for (bool async : {false, true}) {
        for (const RetryCase& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (async ? " (overlapped)" : " (synchronous)"));
            // The fixture lives through all eight rounds, so the pauses and faults of the round
            // before must go first.
            pauses_.clear();
            pal::files::ClearFaults();
            // CREATE_ALWAYS drops the "hello" of an earlier round; otherwise the check for an
            // empty file after a failed write would see old text.
            auto file = Open(async, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
            pal::files::InjectFault(pal::files::FileOp::Write, u"f.bin", c.error, c.failures);
            logging::scoped_log_capture_t capture;
            DWORD code = 0;
            try {
                file->write(5, "hello");
            } catch (const exc::win_sys_exc_t& e) {
                code = static_cast<DWORD>(e.code());
                EXPECT_NE(std::string(e.what()).find("Failed to write data to the file [C:\\data\\f.bin]."),
                          std::string::npos);
            }
            // A count of -1 does not run out, so the fault has to be lifted by hand.
            pal::files::ClearFaults();
            EXPECT_EQ(code, c.thrownCode);
            EXPECT_EQ(pauses_, c.pauses);
            const std::string log = capture.text();
            // Every retried failure is a warning with the exception, followed by "Retry.".
            EXPECT_EQ(CountOf(log, "Retry."), c.pauses.size());
            EXPECT_EQ(CountOf(log, "Failed to write data to the file"), c.pauses.size());
            // Two warnings belong to each retry, the exception and "Retry.", so two lock
            // violations give four. The failure that ends the write is thrown and not logged.
            EXPECT_EQ(CountOf(log, "WARN|"), 2 * c.pauses.size());
            file.reset();
            EXPECT_EQ(ReadText(kPath), c.thrownCode ? "" : "hello");
        }
    }
}

TEST_F(WinFileTest, EmptyWriteSucceeds) {
    auto file = Open(false);
    EXPECT_NO_THROW(file->write(0, ""));
    EXPECT_EQ(file->size(), 0u);
}

TEST_F(WinFileTest, NoAttemptAtAllReportsShortWrite) {
    // A write through a handle without write access fails at once with the code of the call.
    auto file = Open(false, GENERIC_READ, CREATE_ALWAYS);
    try {
        file->write(3, "abc");
        FAIL() << "no exception";
    } catch (const exc::win_sys_exc_t& e) {
        EXPECT_EQ(e.code(), static_cast<std::int32_t>(ERROR_ACCESS_DENIED));
    }
    // ERROR_ACCESS_DENIED is neither of the two codes that are retried, so the first failure is
    // thrown without a pause.
    EXPECT_TRUE(pauses_.empty());
}

// ---- overlapped mode ------------------------------------------------------------

TEST_F(WinFileTest, OverlappedWritesAdvanceTheirOwnOffset) {
    auto file = Open(true, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
    file->write(10, "0123456789");
    file->write(10, "abcdefghij");
    // Two writes of 10 bytes put the offset at 20, and 5 more make 25. A position behind the end
    // of the file is accepted.
    EXPECT_EQ(file->seek(5, FILE_CURRENT), 25u);
    EXPECT_EQ(file->seek(2, FILE_BEGIN), 2u);
    // Counted from the file size, not from the offset of 2: 20 - 4 = 16.
    EXPECT_EQ(file->seek_end(-4), 16u);
    EXPECT_EQ(file->seek_begin(3), 3u);
    try {
        // The known methods are 0, 1 and 2. The value 3 has no name, so the message shows the
        // number.
        file->seek(0, 3);
        FAIL() << "no exception";
    } catch (const exc::win_sys_exc_t& e) {
        EXPECT_EQ(e.code(), static_cast<std::int32_t>(ERROR_NOT_SUPPORTED));
        EXPECT_NE(
            std::string(e.what()).find("Seek operation has failed. File: [C:\\data\\f.bin]. Distance to move: [0]. "
                                       "Move method: [3]."),
            std::string::npos)
            << e.what();
    }
    file.reset();
    // Had the second write not started at offset 10, it would have replaced the first ten
    // characters.
    EXPECT_EQ(ReadText(kPath), "0123456789abcdefghij");
}

TEST_F(WinFileTest, OverlappedReadsAtTheOffsetWithoutMovingIt) {
    ASSERT_TRUE(WriteText(kPath, "0123456789"));
    auto file = Open(true);
    char buf[16] = {};
    file->seek_begin(4);
    EXPECT_EQ(file->read(buf, 3), 3u);
    EXPECT_EQ(std::string(buf, 3), "456");
    EXPECT_EQ(file->read(buf, 16), 6u);  // the same offset again, up to the end
    EXPECT_EQ(std::string(buf, 6), "456789");

    // Offset 10 is the end of the ten bytes. An overlapped read there throws ERROR_HANDLE_EOF,
    // where a synchronous one returns 0.
    file->seek_begin(10);
    try {
        file->read(buf, 4);
        FAIL() << "no exception at the end of the file";
    } catch (const exc::win_sys_exc_t& e) {
        EXPECT_EQ(e.code(), static_cast<std::int32_t>(ERROR_HANDLE_EOF));
        EXPECT_NE(std::string(e.what()).find("Failed to read data from the file [C:\\data\\f.bin]."),
                  std::string::npos);
    }
}

TEST_F(WinFileTest, OverlappedReadThatCannotStartNamesTheFile) {
    ASSERT_TRUE(WriteText(kPath, "0123456789"));
    auto file = Open(true);
    // A count of 1 makes just the next read fail, so the read after the exception shows that the
    // object is still usable.
    pal::files::InjectFault(pal::files::FileOp::Read, u"f.bin", ERROR_NOT_READY, 1);
    char buf[4];
    try {
        file->read(buf, 4);
        FAIL() << "no exception";
    } catch (const exc::win_sys_exc_t& e) {
        EXPECT_EQ(e.code(), static_cast<std::int32_t>(ERROR_NOT_READY));
        EXPECT_NE(std::string(e.what()).find("Failed to initiate async read from the file [C:\\data\\f.bin]."),
                  std::string::npos);
    }
    EXPECT_EQ(file->read(buf, 4), 4u);
}

// ---- synchronous mode ------------------------------------------------------------

TEST_F(WinFileTest, SynchronousReadEndsWithZero) {
    ASSERT_TRUE(WriteText(kPath, "abc"));
    auto file = Open(false);
    char buf[8];
    EXPECT_EQ(file->read(buf, 8), 3u);
    EXPECT_EQ(file->read(buf, 8), 0u);
    EXPECT_EQ(file->seek(-2, FILE_END), 1u);
    EXPECT_EQ(file->read(buf, 8), 2u);
    EXPECT_EQ(std::string(buf, 2), "bc");

    // The position is at the end again, where an undisturbed read returns 0; the exception
    // therefore comes from the fault.
    pal::files::InjectFault(pal::files::FileOp::Read, u"f.bin", ERROR_NOT_READY, 1);
    try {
        file->read(buf, 8);
        FAIL() << "no exception";
    } catch (const exc::win_sys_exc_t& e) {
        EXPECT_EQ(e.code(), static_cast<std::int32_t>(ERROR_NOT_READY));
        EXPECT_NE(std::string(e.what()).find("Failed to read data from the file [C:\\data\\f.bin]."),
                  std::string::npos);
    }
}

TEST_F(WinFileTest, SynchronousSeekFailureNamesMethod) {
    auto file = Open(false);
    try {
        // The distance is printed unsigned, so -1 appears in the message as 2^64 - 1.
        file->seek(-1, FILE_BEGIN);
        FAIL() << "no exception";
    } catch (const exc::win_sys_exc_t& e) {
        EXPECT_EQ(e.code(), static_cast<std::int32_t>(ERROR_NEGATIVE_SEEK));
        EXPECT_NE(std::string(e.what()).find("Distance to move: [18446744073709551615]. Move method: [FILE_BEGIN]."),
                  std::string::npos)
            << e.what();
    }
}

TEST_F(WinFileTest, SetFileSizeTruncatesAndLeavesPositionAtTheEnd) {
    ASSERT_TRUE(WriteText(kPath, "0123456789"));
    auto file = Open(false);
    // Starts from position 10, so that the 0 seen after the truncation is the work of SetFileSize.
    file->seek_end(0);
    win::SetFileSize(file->handle(), 0, file->path(), false);
    EXPECT_EQ(file->size(), 0u);
    EXPECT_EQ(file->seek(0, FILE_CURRENT), 0u);
    win::SetFileSize(file->handle(), 4096, file->path(), false);
    EXPECT_EQ(file->size(), 4096u);
    EXPECT_EQ(file->seek(0, FILE_CURRENT), 4096u);
    // The handle with write access must be closed first, because the next open does not share
    // writing and would fail with a sharing violation.
    file.reset();

    auto readOnly = Open(false, GENERIC_READ);
    try {
        win::SetFileSize(readOnly->handle(), 1, readOnly->path(), false);
        FAIL() << "no exception";
    } catch (const exc::win_sys_exc_t& e) {
        EXPECT_EQ(e.code(), static_cast<std::int32_t>(ERROR_ACCESS_DENIED));
        EXPECT_NE(std::string(e.what()).find("Unable to reset file size: trunk operation has failed. File: "
                                             "[C:\\data\\f.bin]."),
                  std::string::npos);
    }
}

TEST_F(WinFileTest, FailedCallsNameThePath) {
    // A handle that is no file: every call fails with the code of the call and the path.
    win::win_file_t file(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(0x7ff0)), util::dual_string_t(u"C:\\x"),
                         true, false);
    struct Call {
        const char* text;
        std::function<void()> run;
    };
    const std::vector<Call> calls = {
        {"WINAPI: Cannot get file size. File: [C:\\x].", [&] { file.size(); }},
        {"Failed to flush file buffers. File: [C:\\x].", [&] { file.flush(); }},
        {"Failed to read data from the file [C:\\x].",
         [&] {
             char b;
             file.read(&b, 1);
         }},
        {"Failed to write data to the file [C:\\x].", [&] { file.write(1, "b"); }},
    };
    for (const Call& c : calls) {
        try {
            c.run();
            // ADD_FAILURE lets the loop go on to the other calls, where FAIL would leave the test.
            ADD_FAILURE() << c.text << ": no exception";
        } catch (const exc::win_sys_exc_t& e) {
            EXPECT_EQ(e.code(), static_cast<std::int32_t>(ERROR_INVALID_HANDLE)) << c.text;
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
        }
    }
}

// The bytes of the calling thread's last counted transfer in the group.
std::int64_t LastMoved(std::size_t group) {
    // The counters are kept per thread, so this sees a transfer only when it ran on the thread
    // that asks.
    auto counter = workload::GetCounterGroups()[group].FindThreadCounter(GetCurrentThreadId());
    return counter ? counter->LastAmount() : -1;
}

TEST_F(WinFileTest, TransfersCountInWorkloadUnlessSwitchedOff) {
    for (bool async : {false, true}) {
        SCOPED_TRACE(async ? "overlapped" : "synchronous");
        auto file = Open(async, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
        file->write(5, "hello");
        EXPECT_EQ(LastMoved(workload::kFileWrite), 5);
        file->seek_begin(1);
        char buf[8];
        EXPECT_EQ(file->read(buf, 8), 4u);
        EXPECT_EQ(LastMoved(workload::kFileRead), 4);

        file->set_workload_counting(false);
        // Needed in overlapped mode, where the read left the offset at 1; the three bytes must
        // follow the five to make the eight read below.
        file->seek_end(0);
        file->write(3, "abc");
        // The 3 bytes just written are not counted, so the 5 of the earlier write still stands.
        EXPECT_EQ(LastMoved(workload::kFileWrite), 5);
        file->seek_begin(0);
        EXPECT_EQ(file->read(buf, 8), 8u);
        // Overlapped reads are always counted.
        EXPECT_EQ(LastMoved(workload::kFileRead), async ? 8 : 4);
    }
}

TEST(SeekMethodName, NamesTheThreeMethodsAndNumbersOthers) {
    EXPECT_EQ(win::fs::SeekMethodName(FILE_BEGIN), "FILE_BEGIN");
    EXPECT_EQ(win::fs::SeekMethodName(FILE_CURRENT), "FILE_CURRENT");
    EXPECT_EQ(win::fs::SeekMethodName(FILE_END), "FILE_END");
    EXPECT_EQ(win::fs::SeekMethodName(7), "7");
}

// ---- reading a whole file ----------------------------------------------------------

// Reports a smaller size than the file has, as a file that grows after the size query.
class GrowingFile : public win::win_file_t {
public:
    using win::win_file_t::win_file_t;
    // A size of 10 passes the check against the buffer, so the excess shows only while the data is
    // being read.
    std::uint64_t size() override { return 10; }
};

TEST_F(WinFileTest, ReadAllFitsExactlyOrFails) {
    std::vector<char> buffer(4096);
    ASSERT_TRUE(WriteText(kPath, std::string(4096, 'x')));
    {
        auto file = Open(false);
        EXPECT_EQ(file->ReadAll(buffer.data(), buffer.size()), 4096u);
        EXPECT_EQ(std::string(buffer.data(), 4096), std::string(4096, 'x'));
    }
    ASSERT_TRUE(WriteText(kPath, std::string(4097, 'y')));
    {
        auto file = Open(false);
        try {
            file->ReadAll(buffer.data(), buffer.size());
            FAIL() << "no exception";
        } catch (const exc::runtime_exc_t& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find("Size of buffer [4096] less than file size [4097]"), std::string::npos) << what;
            EXPECT_NE(what.find("IIoFile: Failed to read all file into buffer."), std::string::npos) << what;
        }
    }
    {
        HANDLE h = CreateFileW(kPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        GrowingFile file(h, util::dual_string_t(kPath), true, false);
        // Clears what the earlier reads left, so that a 'y' in the last place must come from this
        // one.
        std::memset(buffer.data(), 0, buffer.size());
        try {
            file.ReadAll(buffer.data(), buffer.size());
            FAIL() << "no exception";
        } catch (const exc::runtime_exc_t& e) {
            EXPECT_NE(
                std::string(e.what()).find("The size of the data read [4097] has exceeded the buffer size [4096]"),
                std::string::npos)
                << e.what();
        }
        // The block that would overflow is not copied.
        EXPECT_EQ(buffer[4095], 'y');
    }
}

}  // namespace
