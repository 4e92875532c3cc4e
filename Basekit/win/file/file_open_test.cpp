/*
 * Checks how the factories of win_file_t open files: what happens to existing content, which
 * refusals are tried again, what the thrown messages say and which options are honoured. Tests on
 * local paths share FileOpenTest and often hand an opening to OpenCode, which turns a thrown Win32
 * error into a number to compare. ShareFileOpenTest puts a file on a share that demands
 * credentials and runs the factories with right, wrong and no credentials. The last test installs
 * a recording writer in the shared performance configuration and compares the events of one file's
 * life with a fixed list.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include <windows.h>

#include "Basekit/ctx/basekit_ctx.h"
#include "Basekit/logging/memory_receiver.h"
#include "Basekit/perf/perf_log.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/win/file/file_open.h"
#include "Pal/files/files_test_util.h"
#include "Pal/files/hostpaths.h"
#include "Pal/netapi/shares.h"

namespace {

using files_test::ReadText;
using files_test::WriteText;
using O = win::SFileOpenOptions;

// At namespace scope, so lambdas with an empty capture list can use it. The injected faults pick
// this file out by its last part, f.bin.
const std::u16string kPath = u"C:\\data\\f.bin";

// Creates the parent folder first, because opening a file never creates missing directories. The
// file itself is left out: a test that needs content writes it, and GeneralOpenFollowsItsOptions
// relies on it being absent.
class FileOpenTest : public files_test::FilesTest {
protected:
    void SetUp() override { ASSERT_TRUE(CreateDirectoryW(u"C:\\data", nullptr)); }
};

// The Win32 code of what `open` throws, 0 when it opens.
DWORD OpenCode(const std::function<void()>& open, std::string* what = nullptr) {
    // A factory's result is dropped by the void signature, so a lambda that merely calls one
    // closes the file again before this returns. Exceptions of other types pass through and fail
    // the test, and `what` is left untouched when the opening succeeds.
    try {
        open();
        return 0;
    } catch (const exc::win_sys_exc_t& e) {
        if (what) *what = e.what();
        return static_cast<DWORD>(e.code());
    }
}

// The lengths matter here: had the 11 old bytes been kept, writing 3 bytes at the start would
// leave "new content" instead of "new".
TEST_F(FileOpenTest, CreateEmptiesAnExistingFile) {
    ASSERT_TRUE(WriteText(kPath, "old content"));
    auto file = win::win_file_t::create(util::dual_string_t(kPath));
    EXPECT_EQ(file->size(), 0u);
    file->write(3, "new");
    // Dropping the last reference closes the handle before the file is read back by path.
    file.reset();
    EXPECT_EQ(ReadText(kPath), "new");
}

TEST_F(FileOpenTest, OpenOrCreateKeepsContentAndHonoursOverlapped) {
    ASSERT_TRUE(WriteText(kPath, "0123456789"));
    auto file = win::win_file_t::open_or_create(util::dual_string_t(kPath), true, true);
    // asynchronous() belongs to win_file_t and not to IIoFile, hence the cast.
    auto* win = dynamic_cast<win::win_file_t*>(file.get());
    ASSERT_NE(win, nullptr);
    EXPECT_TRUE(win->asynchronous());
    EXPECT_EQ(file->size(), 10u);
    char buf[4];
    EXPECT_EQ(file->read(buf, 4), 4u);  // overlapped: at offset 0
    EXPECT_EQ(std::string(buf, 4), "0123");

    // The path is new here, so this covers the creating half of open_or_create, together with the
    // default of a synchronous file when no overlapped argument is given.
    auto utf8 = win::win_file_t::open_or_create_utf8("C:\\data\\new.bin", false);
    EXPECT_FALSE(dynamic_cast<win::win_file_t*>(utf8.get())->asynchronous());
    EXPECT_TRUE(files_test::Exists(u"C:\\data\\new.bin"));
}

TEST_F(FileOpenTest, OpenReadRetriesOnceAfterAccessDeniedOrSharingViolation) {
    ASSERT_TRUE(WriteText(kPath, "abc"));
    {
        // One refusal: the retry with backup semantics opens it.
        pal::files::InjectFault(pal::files::FileOp::Open, u"f.bin", ERROR_ACCESS_DENIED, 1);
        // The fault is used up by the first attempt, so an opening that succeeds proves there was
        // a second one.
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
        // The handle must really be held, otherwise the opening below would succeed at the first
        // attempt and prove nothing.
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
    // The holder stays open during the call, so a second attempt with wider sharing would show up
    // as code 0, as it does for open_read under the same kind of holder.
    EXPECT_EQ(OpenCode([] { win::win_file_t::open_or_create(util::dual_string_t(kPath), false, false); }, &what),
              ERROR_SHARING_VIOLATION);
    // A sharing violation names the processes that hold the file.
    EXPECT_NE(what.find("Failed to create or open file [C:\\data\\f.bin].\r\nFile 'C:\\data\\f.bin' locked by"),
              std::string::npos)
        << what;
    CloseHandle(holder);
}

// One row of a table of openings. The five values in `options` are, in order, the kind of opening,
// the access, the sharing, the flags and the initial size.
struct OpenCase {
    const char* name;
    O options;
    DWORD code;  // 0: opens
};

TEST_F(FileOpenTest, GeneralOpenFollowsItsOptions) {
    // The rows depend on their order, as they work on one path that starts out missing. The
    // unknown kind must leave no file behind or "create new" would fail; "create new" then makes
    // the file that "create new again" collides with and "truncate existing" needs.
    const std::vector<OpenCase> cases = {
        {"open existing, missing file", {O::kOpenExisting, O::kRead, O::kShareRead, 0, 0}, ERROR_FILE_NOT_FOUND},
        {"unknown kind", {3, O::kRead, O::kShareRead, 0, 0}, ERROR_INVALID_PARAMETER},
        {"create new", {O::kCreateNew, O::kRead | O::kWrite, 0, 0, 0}, 0},
        {"create new again", {O::kCreateNew, O::kRead | O::kWrite, 0, 0, 0}, ERROR_FILE_EXISTS},
        {"truncate existing", {O::kTruncateExisting, O::kWrite, 0, 0, 0}, 0},
    };
    for (const OpenCase& c : cases) {
        // The file of a successful row is closed before the next row runs. Without that, the
        // unshared handle of "create new" would get in the way of the rows after it.
        EXPECT_EQ(OpenCode([&] { win::win_file_t::open(util::dual_string_t(kPath), c.options); }), c.code) << c.name;
    }
}

TEST_F(FileOpenTest, GeneralOpenRetriesUnlessForbidden) {
    ASSERT_TRUE(WriteText(kPath, "abc"));
    // The holder has write access while the rows below share reading alone, which is what causes
    // the sharing violation. An opening gets past this holder once it shares writing as well.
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
    // The returned code is ignored because the row "no sharing retry" has checked it; this call is
    // made for its message.
    OpenCode(
        [] {
            win::win_file_t::open(util::dual_string_t(kPath),
                                  {O::kOpenExisting, O::kRead, O::kShareRead, O::kNoShareRetry, 0});
        },
        &what);
    EXPECT_NE(what.find("\r\nFile 'C:\\data\\f.bin' locked by"), std::string::npos) << what;
    // Closed before the next table, so that the injected fault is the sole cause of a refusal
    // there.
    CloseHandle(holder);

    // With one injected refusal, code 0 means a second attempt was made and ERROR_ACCESS_DENIED
    // means there was none. The last row shows that an opening which had backup semantics from the
    // start is not repeated.
    const std::vector<OpenCase> denied = {
        {"backup retry", {O::kOpenExisting, O::kRead, O::kShareRead, 0, 0}, 0},
        {"no backup retry", {O::kOpenExisting, O::kRead, O::kShareRead, O::kNoBackupRetry, 0}, ERROR_ACCESS_DENIED},
        {"backup semantics given",
         {O::kOpenExisting, O::kRead, O::kShareRead, O::kBackupSemantics, 0},
         ERROR_ACCESS_DENIED},
    };
    for (const OpenCase& c : denied) {
        // Removes what an earlier row may have left unused, so that exactly one refusal is pending
        // for this row.
        pal::files::ClearFaults();
        pal::files::InjectFault(pal::files::FileOp::Open, u"f.bin", ERROR_ACCESS_DENIED, 1);
        EXPECT_EQ(OpenCode([&] { win::win_file_t::open(util::dual_string_t(kPath), c.options); }), c.code) << c.name;
    }
}

TEST_F(FileOpenTest, UnsupportedOptionsAreReportedAndIgnored) {
    // Must exist before the opening, since the warnings are logged while the file is being opened.
    logging::scoped_log_capture_t capture;
    auto file = win::win_file_t::open(util::dual_string_t(kPath),
                                      {O::kOpenAlways, O::kRead | O::kWrite, 0, O::kAppend | O::kForcedSync, 0});
    // The two options cost a warning each but do not stop the opening.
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
    // Moving by 0 from the current position reports the position without changing it. Setting a
    // size leaves the system's file pointer at the new end, here 4096, so 0 shows that it was
    // moved back.
    EXPECT_EQ(win->seek(0, FILE_CURRENT), 0u);
    file->write(2, "ab");
    file.reset();
    const std::string content = ReadText(kPath);
    // Had the pointer stayed at 4096, the two bytes would have been appended and the size would be
    // 4098.
    ASSERT_EQ(content.size(), 4096u);
    // The explicit length 3 keeps the zero byte in the expected string. That byte lies in the part
    // the initial size added, which reads as zeros.
    EXPECT_EQ(content.substr(0, 3), std::string("ab\0", 3));

    // Overlapped with an initial size: the object's own offset starts at 0.
    auto async = win::win_file_t::open(util::dual_string_t(u"C:\\data\\a.bin"),
                                       {O::kCreateAlways, O::kRead | O::kWrite, 0, O::kOverlapped, 100});
    EXPECT_EQ(async->size(), 100u);
    async->write(1, "z");
    // The write moved the object's offset from 0 to 1, and an overlapped read starts at that
    // offset, so it has to go back to 0 first. If the offset had begun at 100, the z would lie
    // there and this read would return a zero byte.
    dynamic_cast<win::win_file_t*>(async.get())->seek_begin(0);
    char c = 0;
    EXPECT_EQ(async->read(&c, 1), 1u);
    EXPECT_EQ(c, 'z');
}

// ---- files on a share that requires credentials -----------------------------------

bool ThreadImpersonates() {
    // A thread has a token of its own only while it impersonates, so a failed call is taken as
    // "no". TRUE makes the access check use the process identity instead of the impersonated one.
    HANDLE token = nullptr;
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) return false;
    CloseHandle(token);
    return true;
}

class ShareFileOpenTest : public files_test::FilesTest {
protected:
    void SetUp() override {
        pal::netapi::InstallShareAccessCheck();
        pal::netapi::CreateShare(u"FILESRV", u"Backups");
        // The file is written through the host folder behind the share, so the preparation itself
        // needs no credentials on the share.
        folder_ = pal::files::ShareTableDir() + "/FILESRV/Backups";
        std::ofstream(folder_ + "/a.vhdx") << "disk image";
        pal::netapi::RequireShareCredentials(u"\\\\FILESRV\\Backups", u"CORP", u"backup", u"pw-backup");
    }
    // The registry is reached through the context instance and outlives the fixture, so an entry
    // left here would be seen by later tests. RevertToSelf covers a test that ends while the
    // thread still impersonates.
    void TearDown() override {
        Shares().RemoveShare(*win::ParseSharePath(u"\\\\FILESRV\\Backups"));
        RevertToSelf();
        files_test::FilesTest::TearDown();
    }
    static win::CShareImpersonationRegistry& Shares() { return CBasekitCtx::Instance()->ShareImpersonation(); }

    std::string folder_;
};

TEST_F(ShareFileOpenTest, EveryFactoryOpensUnderTheRegisteredCredentialsOnly) {
    const util::dual_string_t existing(u"\\\\FILESRV\\Backups\\a.vhdx");
    const util::dual_string_t created(u"\\\\FILESRV\\Backups\\new.vhdx");
    struct Factory {
        const char* name;
        std::function<boost::shared_ptr<IIoFile>()> open;
        bool creates;  // makes new.vhdx
    };
    // Factories marked true work on new.vhdx and the others on the existing a.vhdx. The flag
    // decides below whether a file must appear and whether the handle is tried by writing or by
    // reading.
    const std::vector<Factory> factories = {
        {"open_read", [&] { return win::win_file_t::open_read(existing); }, false},
        {"create", [&] { return win::win_file_t::create(created); }, true},
        {"open_or_create", [&] { return win::win_file_t::open_or_create(created, false, false); }, true},
        {"open_or_create_utf8", [&] { return win::win_file_t::open_or_create_utf8(created.utf8(), false); }, true},
        {"open",
         [&] {
             return win::win_file_t::open(existing, {O::kOpenExisting, O::kRead, O::kShareRead, 0, 0});
         },
         false},
        {"open with an initial size",
         [&] {
             return win::win_file_t::open(created, {O::kCreateAlways, O::kRead | O::kWrite, 0, 0, 64});
         },
         true},
    };
    struct Credentials {
        const char* name;
        const char16_t* password;  // null: nothing registered
        DWORD code;
    };
    // The two failures have different codes: a wrong password already fails at the logon, while
    // without an entry the opening goes ahead and the share refuses it.
    const std::vector<Credentials> credentials = {
        {"registered credentials", u"pw-backup", 0},
        {"wrong password", u"pw-other", ERROR_LOGON_FAILURE},
        {"nothing registered", nullptr, ERROR_ACCESS_DENIED},
    };
    for (const Credentials& c : credentials) {
        SCOPED_TRACE(c.name);
        // Clears the entry of the previous row, so that "nothing registered" does not run with the
        // wrong password left from the row before.
        Shares().RemoveShare(*win::ParseSharePath(u"\\\\FILESRV\\Backups"));
        if (c.password) Shares().AddShare(u"\\\\FILESRV\\Backups", u"CORP", u"backup", c.password);
        for (const Factory& f : factories) {
            SCOPED_TRACE(f.name);
            // Without this, a file created in an earlier round would satisfy the existence check
            // below.
            std::filesystem::remove(folder_ + "/new.vhdx");
            boost::shared_ptr<IIoFile> file;
            std::string what;
            EXPECT_EQ(OpenCode([&] { file = f.open(); }, &what), c.code) << what;
            EXPECT_FALSE(ThreadImpersonates());  // the session ended with the open
            // Also checks that a refused opening leaves no file behind: new.vhdx may exist only
            // after a creating factory succeeded.
            EXPECT_EQ(std::filesystem::exists(folder_ + "/new.vhdx"), f.creates && c.code == 0);
            if (c.code != 0) continue;
            // The handle keeps the access it was opened with.
            if (f.creates) {
                file->write(2, "ok");
            } else {
                char buf[10] = {};
                EXPECT_EQ(file->read(buf, sizeof buf), 10u);
                EXPECT_EQ(std::string(buf, 10), "disk image");
            }
        }
    }
}

// ---- performance events of file objects -------------------------------------------------

struct PerfRecord {
    // Numbers and texts keep their own order, but how the two kinds were interleaved in the
    // payload is not recorded.
    std::uint32_t code = 0;
    std::vector<std::int64_t> numbers;
    std::vector<std::string> texts;
};

// Keeps the records it is handed, their payloads read argument by argument.
class RecordingPerfWriter : public perf::IPerfWriter {
public:
    void Append(std::uint32_t code, std::uint32_t size, const std::uint8_t* b) override {
        // Puts a little-endian number together from its highest byte down: the bytes 05 00 00 00
        // give 5.
        auto le = [&](std::size_t at, int n) {
            EXPECT_LE(at + n, size);
            std::uint64_t v = 0;
            for (int i = n - 1; i >= 0; --i) v = (v << 8) | b[at + i];
            return v;
        };
        PerfRecord r;
        r.code = code;
        for (std::size_t p = 0; p < size;) {
            // An argument is a type byte and then its value: 4 bytes for type 0, 8 bytes for type
            // 1 and a zero-terminated text for type 3.
            const unsigned char type = b[p++];
            if (type == 0) {
                // The cast to a signed 32-bit value comes before the widening, so FF FF FF FF is
                // recorded as -1 and not as 4294967295.
                r.numbers.push_back(static_cast<std::int32_t>(le(p, 4)));
                p += 4;
            } else if (type == 1) {
                r.numbers.push_back(static_cast<std::int64_t>(le(p, 8)));
                p += 8;
            } else {
                EXPECT_EQ(type, 3);
                const char* at = reinterpret_cast<const char*>(b + p);
                // The search for the zero is limited to the rest of the payload. If none is found,
                // the text reaches up to `size` and the next check fails.
                const std::string text(at, strnlen(at, size - p));
                EXPECT_LT(p + text.size(), size) << "text without its zero";
                r.texts.push_back(text);
                p += text.size() + 1;
            }
        }
        records.push_back(r);
    }
    void Flush() override {}

    std::vector<PerfRecord> records;
};

TEST_F(FileOpenTest, EnabledCategoriesRecordTheFileOperations) {
    // A copy of the whole configuration, since both the writer and the enabled categories are
    // changed below.
    const perf::CPerfConfig saved = perf::GetPerfConfig();
    auto writer = boost::make_shared<RecordingPerfWriter>();
    perf::GetPerfConfig().writer = writer;
    // Has to happen before the file is created, because a win_file_t reads its performance flags
    // once, in its constructor.
    for (std::uint32_t code : {513u, 516u, 0x105u, 0x106u, 0x107u, 0x108u, 0x205u, 0x206u})
        perf::GetPerfConfig().Enable(code);

    std::int32_t handle = 0;
    {
        auto file = win::win_file_t::create(util::dual_string_t(kPath));
        auto* win = dynamic_cast<win::win_file_t*>(file.get());
        // Taken while the file is open, as the object is gone when the records are compared. The
        // conversion is the one handle_arg uses in win_file.cpp, so the numbers match.
        handle = static_cast<std::int32_t>(reinterpret_cast<std::uintptr_t>(win->handle()));
        file->write(5, "hello");
        win->flush();
        // A file opened without performance events records nothing.
        auto quiet = win::win_file_t::open(util::dual_string_t(u"C:\\data\\quiet.bin"),
                                           {O::kCreateAlways, O::kWrite, 0, O::kNoPerfEvents, 0});
        quiet->write(1, "q");
    }
    // The inner block has ended, so the closing events are already recorded. Restoring before the
    // checks keeps a failed assertion from leaving the test's writer installed.
    perf::GetPerfConfig() = saved;

    const std::vector<PerfRecord>& records = writer->records;
    struct Expected {
        std::uint32_t code;
        std::vector<std::int64_t> numbers;
        std::vector<std::string> texts;
    };
    // In order of occurrence: 513 and 516 from the opening, 0x105 and 0x106 around the write,
    // 0x107 and 0x108 around the flush, 0x205 and 0x206 around the close. The 5 is the byte count
    // of "hello".
    const std::vector<Expected> expected = {
        {513, {0}, {"C:\\data\\f.bin"}},  // the path and a 64-bit zero
        {516, {handle}, {"C:\\data\\f.bin"}},
        {0x105, {handle, 5}, {}},
        {0x106, {handle}, {}},
        {0x107, {handle}, {}},
        {0x108, {handle}, {}},
        {0x205, {handle}, {}},
        {0x206, {handle}, {}},
    };
    // An assertion that ends the test, because the loop indexes `records` up to the expected
    // length.
    ASSERT_EQ(records.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(records[i].code, expected[i].code);
        EXPECT_EQ(records[i].numbers, expected[i].numbers);
        EXPECT_EQ(records[i].texts, expected[i].texts);
    }
}

}  // namespace
