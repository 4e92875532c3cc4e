#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <windows.h>

#include "Basekit/logging/memory_receiver.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/win/file/file_open.h"
#include "Pal/files/files_test_util.h"
#include "Pal/files/hostpaths.h"

namespace {

using files_test::ReadText;
using files_test::WriteText;
using O = win::SFileOpenOptions;

const std::u16string kPath = u"C:\\data\\f.bin";

class FileOpenTest : public files_test::FilesTest {
protected:
    void SetUp() override { ASSERT_TRUE(CreateDirectoryW(u"C:\\data", nullptr)); }
};

// The Win32 code of what `open` throws, 0 when it opens.
DWORD OpenCode(const std::function<void()>& open, std::string* what = nullptr) {
    try {
        open();
        return 0;
    } catch (const exc::win_sys_exc_t& e) {
        if (what) *what = e.what();
        return static_cast<DWORD>(e.code());
    }
}

TEST_F(FileOpenTest, CreateEmptiesAnExistingFile) {
    ASSERT_TRUE(WriteText(kPath, "old content"));
    auto file = win::win_file_t::create(util::dual_string_t(kPath));
    EXPECT_EQ(file->size(), 0u);
    file->write(3, "new");
    file.reset();
    EXPECT_EQ(ReadText(kPath), "new");
}

TEST_F(FileOpenTest, OpenOrCreateKeepsContentAndHonoursOverlapped) {
    ASSERT_TRUE(WriteText(kPath, "0123456789"));
    auto file = win::win_file_t::open_or_create(util::dual_string_t(kPath), true, true);
    auto* win = dynamic_cast<win::win_file_t*>(file.get());
    ASSERT_NE(win, nullptr);
    EXPECT_TRUE(win->asynchronous());
    EXPECT_EQ(file->size(), 10u);
    char buf[4];
    EXPECT_EQ(file->read(buf, 4), 4u);  // overlapped: at offset 0
    EXPECT_EQ(std::string(buf, 4), "0123");

    auto utf8 = win::win_file_t::open_or_create_utf8("C:\\data\\new.bin", false);
    EXPECT_FALSE(dynamic_cast<win::win_file_t*>(utf8.get())->asynchronous());
    EXPECT_TRUE(files_test::Exists(u"C:\\data\\new.bin"));
}

TEST_F(FileOpenTest, OpenReadRetriesOnceAfterAccessDeniedOrSharingViolation) {
    ASSERT_TRUE(WriteText(kPath, "abc"));
    {
        // One refusal: the retry with backup semantics opens it.
        pal::files::InjectFault(pal::files::FileOp::Open, u"f.bin", ERROR_ACCESS_DENIED, 1);
        auto file = win::win_file_t::open_read(util::dual_string_t(kPath));
        EXPECT_EQ(file->size(), 3u);
    }
    {
        // Two refusals: the retry fails too, with the code of the last call.
        pal::files::InjectFault(pal::files::FileOp::Open, u"f.bin", ERROR_ACCESS_DENIED, 2);
        std::string what;
        EXPECT_EQ(OpenCode([] { win::win_file_t::open_read(util::dual_string_t(kPath)); }, &what), ERROR_ACCESS_DENIED);
        EXPECT_NE(what.find("\nFailed to open file [C:\\data\\f.bin] in readonly mode.\n"), std::string::npos) << what;
    }
    {
        // Held open for writing with read and write sharing: the second call shares writing.
        HANDLE writer = CreateFileW(kPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(writer, INVALID_HANDLE_VALUE);
        auto file = win::win_file_t::open_read(util::dual_string_t(kPath));
        char buf[3];
        EXPECT_EQ(file->read(buf, 3), 3u);
        CloseHandle(writer);
    }
    EXPECT_EQ(OpenCode([] { win::win_file_t::open_read(util::dual_string_t(u"C:\\data\\none")); }),
              ERROR_FILE_NOT_FOUND);
}

TEST_F(FileOpenTest, CreateOrOpenHandleDoesNotRetry) {
    ASSERT_TRUE(WriteText(kPath, "abc"));
    HANDLE holder = CreateFileW(kPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    std::string what;
    EXPECT_EQ(OpenCode([] { win::win_file_t::open_or_create(util::dual_string_t(kPath), false, false); }, &what),
              ERROR_SHARING_VIOLATION);
    // A sharing violation names the processes that hold the file.
    EXPECT_NE(what.find("Failed to create or open file [C:\\data\\f.bin].\r\nFile 'C:\\data\\f.bin' locked by"),
              std::string::npos)
        << what;
    CloseHandle(holder);
}

struct OpenCase {
    const char* name;
    O options;
    DWORD code;  // 0: opens
};

TEST_F(FileOpenTest, GeneralOpenFollowsItsOptions) {
    const std::vector<OpenCase> cases = {
        {"open existing, missing file", {O::kOpenExisting, O::kRead, O::kShareRead, 0, 0}, ERROR_FILE_NOT_FOUND},
        {"unknown kind", {3, O::kRead, O::kShareRead, 0, 0}, ERROR_INVALID_PARAMETER},
        {"create new", {O::kCreateNew, O::kRead | O::kWrite, 0, 0, 0}, 0},
        {"create new again", {O::kCreateNew, O::kRead | O::kWrite, 0, 0, 0}, ERROR_FILE_EXISTS},
        {"truncate existing", {O::kTruncateExisting, O::kWrite, 0, 0, 0}, 0},
    };
    for (const OpenCase& c : cases) {
        EXPECT_EQ(OpenCode([&] { win::win_file_t::open(util::dual_string_t(kPath), c.options); }), c.code) << c.name;
    }
}

TEST_F(FileOpenTest, GeneralOpenRetriesUnlessForbidden) {
    ASSERT_TRUE(WriteText(kPath, "abc"));
    HANDLE holder = CreateFileW(kPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    const std::vector<OpenCase> cases = {
        {"sharing retry", {O::kOpenExisting, O::kRead, O::kShareRead, 0, 0}, 0},
        {"no sharing retry", {O::kOpenExisting, O::kRead, O::kShareRead, O::kNoShareRetry, 0}, ERROR_SHARING_VIOLATION},
    };
    for (const OpenCase& c : cases)
        EXPECT_EQ(OpenCode([&] { win::win_file_t::open(util::dual_string_t(kPath), c.options); }), c.code) << c.name;
    std::string what;
    OpenCode([] { win::win_file_t::open(util::dual_string_t(kPath), {O::kOpenExisting, O::kRead, O::kShareRead,
                                                                      O::kNoShareRetry, 0}); },
             &what);
    EXPECT_NE(what.find("\r\nFile 'C:\\data\\f.bin' locked by"), std::string::npos) << what;
    CloseHandle(holder);

    const std::vector<OpenCase> denied = {
        {"backup retry", {O::kOpenExisting, O::kRead, O::kShareRead, 0, 0}, 0},
        {"no backup retry", {O::kOpenExisting, O::kRead, O::kShareRead, O::kNoBackupRetry, 0}, ERROR_ACCESS_DENIED},
        {"backup semantics given", {O::kOpenExisting, O::kRead, O::kShareRead, O::kBackupSemantics, 0},
         ERROR_ACCESS_DENIED},
    };
    for (const OpenCase& c : denied) {
        pal::files::ClearFaults();
        pal::files::InjectFault(pal::files::FileOp::Open, u"f.bin", ERROR_ACCESS_DENIED, 1);
        EXPECT_EQ(OpenCode([&] { win::win_file_t::open(util::dual_string_t(kPath), c.options); }), c.code) << c.name;
    }
}

TEST_F(FileOpenTest, UnsupportedOptionsAreReportedAndIgnored) {
    logging::scoped_log_capture_t capture;
    auto file = win::win_file_t::open(util::dual_string_t(kPath),
                                      {O::kOpenAlways, O::kRead | O::kWrite, 0, O::kAppend | O::kForcedSync, 0});
    ASSERT_TRUE(file);
    const std::string log = capture.text();
    EXPECT_NE(log.find("WARN|Opening 'C:\\data\\f.bin': append option is not supported for Windows files."),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("WARN|Opening 'C:\\data\\f.bin': forced sync option is not supported for Windows files."),
              std::string::npos)
        << log;
}

TEST_F(FileOpenTest, InitialSizeIsSetAndPositionRewound) {
    auto file = win::win_file_t::open(util::dual_string_t(kPath),
                                      {O::kCreateAlways, O::kRead | O::kWrite, 0, O::kNoPerfEvents, 4096});
    EXPECT_EQ(file->size(), 4096u);
    auto* win = dynamic_cast<win::win_file_t*>(file.get());
    EXPECT_EQ(win->seek(0, FILE_CURRENT), 0u);
    file->write(2, "ab");
    file.reset();
    const std::string content = ReadText(kPath);
    ASSERT_EQ(content.size(), 4096u);
    EXPECT_EQ(content.substr(0, 3), std::string("ab\0", 3));

    // Overlapped with an initial size: the object's own offset starts at 0.
    auto async = win::win_file_t::open(util::dual_string_t(u"C:\\data\\a.bin"),
                                       {O::kCreateAlways, O::kRead | O::kWrite, 0, O::kOverlapped, 100});
    EXPECT_EQ(async->size(), 100u);
    async->write(1, "z");
    dynamic_cast<win::win_file_t*>(async.get())->seek_begin(0);
    char c = 0;
    EXPECT_EQ(async->read(&c, 1), 1u);
    EXPECT_EQ(c, 'z');
}

}  // namespace
