/*
 * Runs the existence tests, known-folder lookups and folder creation of win::fs on a test file
 * system kept below root_, where C:\x is the directory C/x and \\srv\share is unc/srv/share.
 * Failures are provoked by injecting a Win32 code for one kind of operation and a piece of path,
 * then caught by Attempt, whose Outcome gives the kind, the code and the message entries,
 * innermost first. Injected faults and the permissions object in the context outlast a single
 * call, so tests clear or replace them before checks that need normal behaviour.
 */
#include "Basekit/win/fs/fs_queries.h"

#include <filesystem>

#include <boost/make_shared.hpp>

#include "Basekit/ctx/basekit_ctx.h"
#include "Basekit/ctx/files_access.h"
#include "Basekit/win/fs/fs_info.h"
#include "Basekit/win/fs/fs_test_util.h"

using namespace fs_test;
namespace fs = std::filesystem;

// Puts a permissions object into the process's context.
class CBasekitCtxTestPeer {
public:
    // The object stays in the context until another one replaces it, so a test that installs a
    // refusing one has to put an unrestricted one back at its end.
    static void SetPermissions(CBasekitCtx& ctx, boost::shared_ptr<security::IFilesAccessPermissions> p) {
        ctx.permissions_ = std::move(p);
    }
};

namespace {

// Refuses every path that contains "secret".
class RefusingPermissions : public security::IFilesAccessPermissions {
public:
    // The match is a case-sensitive substring search in the UTF-8 form: C:\secret\x\f is refused
    // because of its middle component, while C:\SECRET would pass.
    void CheckFilesAccess(const util::dual_string_t& path) override {
        if (path.utf8().find("secret") != std::string::npos)
            throw exc::runtime_exc_t("Access to [%1] refused.", path.utf8());
    }
};

}  // namespace

class FsQueries : public FsTest {};

// Both ways of getting the temporary folder must agree, including the trailing backslash; the
// known folders come back without one.
TEST_F(FsQueries, TemporaryAndKnownFolders) {
    EXPECT_EQ(U8(win::fs::GetTempFolder()), "C:\\Windows\\TEMP\\");
    EXPECT_EQ(U8(win::fs::GetTempDirectory()), "C:\\Windows\\TEMP\\");
    struct Case {
        std::int32_t id;
        std::string folder;
    } cases[] = {
        {28, "C:\\Windows\\system32\\config\\systemprofile\\AppData\\Local"},
        {35, "C:\\ProgramData"},
        {36, "C:\\Windows"},
        {38, "C:\\Program Files"},
        {42, "C:\\Program Files (x86)"},
        {43, "C:\\Program Files\\Common Files"},
        {44, "C:\\Program Files (x86)\\Common Files"},
    };
    for (const auto& c : cases) EXPECT_EQ(U8(win::fs::GetKnownFolder(c.id)), c.folder) << c.id;
    // Ids without a listed folder must throw rather than return an empty path. The id is printed
    // as a signed number, so -1 appears as "-1" in the message.
    for (std::int32_t id : {26, 0, -1}) {
        Outcome o = Attempt([&] { win::fs::GetKnownFolder(id); });
        EXPECT_EQ(o.kind, "runtime");
        EXPECT_EQ(o.what, "Failed to get unknown folder " + std::to_string(id));
    }
}

TEST_F(FsQueries, ExistenceOfFilesAndFolders) {
    // The shares are made as plain directories first, because writing n.txt through the UNC path
    // needs \\srv\share to exist already.
    fs::create_directories(root_.Path() + "/unc/srv/share");
    fs::create_directories(root_.Path() + "/unc/srv/empty");
    ASSERT_TRUE(WriteText(u"\\\\srv\\share\\n.txt", "n"));
    ASSERT_TRUE(CreateDirectoryW(u"C:\\dir", nullptr));
    ASSERT_TRUE(WriteText(u"C:\\dir\\f.txt", "f"));
    struct Case {
        std::u16string path;
        bool file, folder;
    } cases[] = {
        {u"C:\\dir\\f.txt", true, false},
        {u"C:\\DIR\\F.TXT", true, false},
        {u"C:\\dir", true, true},
        {u"C:\\dir\\", true, true},
        {u"C:/dir/", true, true},
        {u"C:\\", true, true},
        {u"C:\\dir\\none.txt", false, false},
        {u"C:\\none\\f.txt", false, false},
        {u"Q:\\x", false, false},
        {u"\\\\srv\\share\\n.txt", true, false},
        {u"\\\\srv\\share", true, true},
        {u"\\\\srv\\empty\\", true, true},
        {u"\\\\?\\UNC\\srv\\share", true, true},
        {u"\\\\srv\\share\\none", false, false},
        {u"\\\\?\\C:\\dir\\f.txt", true, false},
    };
    // The UTF-16, UTF-8 and Checked variants have to give the same answer for each path.
    for (const auto& c : cases) {
        EXPECT_EQ(win::fs::FileExists(c.path), c.file) << U8(c.path);
        EXPECT_EQ(win::fs::FileExists(U8(c.path)), c.file) << U8(c.path);
        EXPECT_EQ(win::fs::FileExistsChecked(c.path), c.file) << U8(c.path);
        // The four rows that name an existing file are left out because FolderExists throws for
        // them instead of returning false, as the end of this test shows. A missing path does give
        // false.
        if (c.path != u"C:\\dir\\f.txt" && c.path != u"C:\\DIR\\F.TXT" && c.path != u"\\\\srv\\share\\n.txt" &&
            c.path != u"\\\\?\\C:\\dir\\f.txt") {
            EXPECT_EQ(win::fs::FolderExists(c.path), c.folder) << U8(c.path);
        }
    }
    // An empty share whose confirming open fails is still found by its attributes.
    pal::files::InjectFault(pal::files::FileOp::Open, u"empty", ERROR_ACCESS_DENIED);
    // The fault matches both paths by the fragment "empty". The share root exists and is still
    // reported; C:\dir\empty does not exist, and the fallback must not turn it into a hit.
    EXPECT_TRUE(win::fs::FileExists(u"\\\\srv\\empty"));
    EXPECT_FALSE(win::fs::FileExists(u"C:\\dir\\empty"));
    pal::files::ClearFaults();
    // Asking for a folder where a file stands is a failed search of that "folder".
    Outcome o = Attempt([] { win::fs::FolderExists(u"C:\\dir\\f.txt"); });
    EXPECT_EQ(o.kind, "win32");
    EXPECT_EQ(o.code, ERROR_DIRECTORY);
}

TEST_F(FsQueries, FilesHeldOpenExistAndFailedSearchesThrowAfterTwoErrorLines) {
    ASSERT_TRUE(WriteText(u"C:\\locked.bin", "x"));
    // Share mode 0 keeps every other open out while h lives, so the check below meets a real
    // sharing violation. Closing h earlier would turn it into an ordinary existing file.
    HANDLE h = CreateFileW(u"C:\\locked.bin", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(win::fs::FileExists(u"C:\\locked.bin"));
    // A network file whose confirming open meets a sharing violation still exists.
    fs::create_directories(root_.Path() + "/unc/srv/share");
    ASSERT_TRUE(WriteText(u"\\\\srv\\share\\held.bin", "x"));
    pal::files::InjectFault(pal::files::FileOp::Open, u"held.bin", ERROR_SHARING_VIOLATION);
    EXPECT_TRUE(win::fs::FileExists(u"\\\\srv\\share\\held.bin"));
    pal::files::ClearFaults();
    CloseHandle(h);

    logging::scoped_log_capture_t capture;
    // Without a count the fault keeps firing until ClearFaults, which is why both the FileExists
    // call and the later FolderExists call meet it.
    pal::files::InjectFault(pal::files::FileOp::Find, u"C:\\guarded", ERROR_ACCESS_DENIED);
    Outcome o = Attempt([] { win::fs::FileExists(u"C:\\guarded\\x.txt"); });
    EXPECT_EQ(o.kind, "win32");
    EXPECT_EQ(o.code, ERROR_ACCESS_DENIED);
    EXPECT_EQ(o.entries.front().text, "Access is denied.");
    // The failure is reported twice on purpose: as two error lines in the log, the context and the
    // system text, and as the exception the caller gets.
    const std::string log = capture.text();
    EXPECT_TRUE(Contains(log, "ERR |Failed to check whether file 'C:\\guarded\\x.txt' exists.")) << log;
    EXPECT_TRUE(Contains(log, "ERR |Access is denied.")) << log;
    o = Attempt([] { win::fs::FolderExists(u"C:\\guarded"); });
    EXPECT_EQ(o.code, ERROR_ACCESS_DENIED);
    EXPECT_TRUE(Contains(capture.text(), "Failed to check whether folder 'C:\\guarded' exists.")) << capture.text();

    // A network path gets its search once more before the failure counts.
    pal::files::ClearFaults();
    // The count of 1 makes only the first search fail, so a true result proves that a second
    // search was made.
    pal::files::InjectFault(pal::files::FileOp::Find, u"\\\\srv\\share\\held", ERROR_ACCESS_DENIED, 1);
    EXPECT_TRUE(win::fs::FileExists(u"\\\\srv\\share\\held.bin"));
    // The same single failure on a local path is final: had there been a second search, it would
    // have found the file and nothing would have been thrown.
    pal::files::InjectFault(pal::files::FileOp::Find, u"C:\\locked", ERROR_ACCESS_DENIED, 1);
    EXPECT_EQ(Attempt([] { win::fs::FileExists(u"C:\\locked.bin"); }).code, ERROR_ACCESS_DENIED);
}

TEST_F(FsQueries, UnexpectedOpenErrorsAreWarnedAboutAndNotFoundIsNot) {
    logging::scoped_log_capture_t capture;
    struct Case {
        DWORD code;
        bool warned;
    } cases[] = {{ERROR_FILE_NOT_FOUND, false},
                 {ERROR_PATH_NOT_FOUND, false},
                 {ERROR_BAD_NET_NAME, false},
                 {ERROR_ACCESS_DENIED, true},
                 {ERROR_NOT_READY, true}};
    // The return value is false in each row; only the logging differs. Codes 2, 3 and 67 stay
    // silent, while 5 and 21 must produce the full warning with path, code and system text.
    for (const auto& c : cases) {
        capture.receiver().clear();
        pal::files::InjectFault(pal::files::FileOp::Open, u"probe", c.code, 1);
        EXPECT_FALSE(win::fs::OpenForAttributesCheck(u"C:\\probe"));
        const std::string expected = "WARN|Unexpected error while opening file handle. path: [C:\\probe], code: [" +
                                     std::to_string(c.code) + "], descr: [" + exc::get_win32_error_text(c.code) + "]";
        EXPECT_EQ(Contains(capture.text(), expected), c.warned) << c.code << "\n" << capture.text();
    }
}

TEST_F(FsQueries, CreateFolderRecursiveAndCreateFolder) {
    win::fs::CreateFolderRecursive(u"C:\\a\\b\\c");
    EXPECT_TRUE(win::fs::FolderExists(u"C:\\a\\b\\c"));
    win::fs::CreateFolderRecursive(u"C:\\a\\b\\c\\");  // existing: nothing to do
    win::fs::CreateFolder(u"C:/x/y");
    EXPECT_TRUE(fs::is_directory(root_.Path() + "/C/x/y"));

    // A missing drive root has no parent from which it could be created, so it gets its own
    // runtime error instead of a Win32 code.
    Outcome o = Attempt([] { win::fs::CreateFolderRecursive(u"Q:\\"); });
    EXPECT_EQ(o.kind, "runtime");
    EXPECT_EQ(o.what, "Unable to create the specified mount point 'Q:\\'.");
    // The entry added last is the outermost one, so entries.back() is the message of CreateFolder,
    // whatever failed below it.
    o = Attempt([] { win::fs::CreateFolder(u"Q:\\data"); });
    ASSERT_TRUE(o.threw);
    EXPECT_EQ(o.entries.back().text, "Failed to create directory 'Q:\\data'.");

    // The fault hits the parent of the requested folder. The inner message therefore names
    // C:\a\deny, the level that failed, and the outer one names the full path the caller asked
    // for.
    pal::files::InjectFault(pal::files::FileOp::CreateDirectory, u"C:\\a\\deny", ERROR_ACCESS_DENIED);
    o = Attempt([] { win::fs::CreateFolder(u"C:\\a\\deny\\sub"); });
    EXPECT_EQ(o.kind, "win32");
    EXPECT_EQ(o.code, ERROR_ACCESS_DENIED);
    std::vector<std::string> texts;
    // Trace entries are dropped so that the comparison covers the messages alone.
    for (const auto& e : o.entries)
        if (!e.is_trace) texts.push_back(e.text);
    EXPECT_EQ(texts,
              (std::vector<std::string>{"Access is denied.", "Failed to create folder. Folder path: [C:\\a\\deny].",
                                        "Failed to create directory 'C:\\a\\deny\\sub'."}));
}

TEST_F(FsQueries, CreateFolderStrictRefusesWhatCannotNameAFolder) {
    fs::create_directories(root_.Path() + "/unc/srv/share");
    win::fs::CreateFolderStrict(u"C:\\s\\t\\u\\");
    EXPECT_TRUE(fs::is_directory(root_.Path() + "/C/s/t/u"));
    win::fs::CreateFolderStrict(u"\\\\srv\\share\\new\\deeper");
    EXPECT_TRUE(fs::is_directory(root_.Path() + "/unc/srv/share/new/deeper"));

    // Refused paths fail at the first level and carry one "Cannot create folder" entry. For Q:\a\b
    // the recursion climbs to Q:, where CreateDirectory fails, and each level adds its entry on
    // the way back: Q:, then Q:\a, then Q:\a\b.
    struct Case {
        std::u16string path;
        std::vector<std::string> entries;  // innermost first
    } cases[] = {
        {u"bare", {"Invalid folder path: [bare].", "Cannot create folder. Folder path: [bare]."}},
        {u"\\\\srv\\share\\\\x",
         {"Invalid folder path: [\\\\srv\\share\\\\x].", "Cannot create folder. Folder path: [\\\\srv\\share\\\\x]."}},
        {u"Q:\\a\\b",
         {"The system cannot find the path specified.", "CreateDirectory(Q:) function call failed.",
          "Cannot create folder. Folder path: [Q:].", "Cannot create folder. Folder path: [Q:\\a].",
          "Cannot create folder. Folder path: [Q:\\a\\b]."}},
    };
    for (const auto& c : cases) {
        Outcome o = Attempt([&] { win::fs::CreateFolderStrict(c.path); });
        ASSERT_TRUE(o.threw) << U8(c.path);
        std::vector<std::string> texts;
        for (const auto& e : o.entries)
            if (!e.is_trace) texts.push_back(e.text);
        EXPECT_EQ(texts, c.entries) << U8(c.path);
    }
}

TEST_F(FsQueries, CreateFolderPathCreatesTheFoldersAboveTheLastComponent) {
    fs::create_directories(root_.Path() + "/unc/srv/share");
    ASSERT_TRUE(CreateDirectoryW(u"C:\\a", nullptr));
    // The rows share one file system and build on C:\a made above, so the first row creates only b
    // and c, and the second has nothing to create. The bare name has no separator and must leave
    // nothing behind.
    struct Case {
        std::u16string path;
        std::vector<std::u16string> made, notMade;
    } cases[] = {
        {u"C:\\a\\b\\c\\f.txt", {u"C:\\a\\b", u"C:\\a\\b\\c"}, {u"C:\\a\\b\\c\\f.txt"}},
        {u"C:\\a\\f.txt", {}, {u"C:\\a\\f.txt"}},
        {u"C:/m/n/o", {u"C:\\m", u"C:\\m\\n"}, {u"C:\\m\\n\\o"}},
        {u"\\\\srv\\share\\x\\y\\f", {u"\\\\srv\\share\\x", u"\\\\srv\\share\\x\\y"}, {u"\\\\srv\\share\\x\\y\\f"}},
        {u"\\\\?\\C:\\v\\w\\f", {u"C:\\v", u"C:\\v\\w"}, {u"C:\\v\\w\\f"}},
        {u"name-only", {}, {u"C:\\Windows\\system32\\name-only"}},
    };
    for (const auto& c : cases) {
        win::fs::CreateFolderPath(c.path, u"\\/");
        for (const auto& m : c.made) EXPECT_TRUE(win::fs::FolderExists(m)) << U8(c.path) << " " << U8(m);
        for (const auto& m : c.notMade) EXPECT_FALSE(win::fs::FileExists(m)) << U8(c.path) << " " << U8(m);
    }
    win::fs::CreateFolderPathUtf8("C:\\utf\\\u00e9t\u00e9/f.txt");
    EXPECT_TRUE(win::fs::FolderExists(u"C:\\utf\\\u00e9t\u00e9"));
    // A UTF-8 path that is no text is refused, not made under a name with U+FFFD.
    const Outcome bad = Attempt([] { win::fs::CreateFolderPathUtf8("C:\\bad\xFF\\f.txt"); });
    // The byte FF cannot occur in UTF-8, so the strict conversion fails before a folder call sees
    // a path. FileExists must refuse it the same way instead of answering false.
    EXPECT_EQ(bad.code, ERROR_NO_UNICODE_TRANSLATION);
    EXPECT_FALSE(win::fs::FolderExists(u"C:\\bad\uFFFD"));
    EXPECT_EQ(Attempt([] { win::fs::FileExists(std::string("C:\\bad\xFF")); }).code, ERROR_NO_UNICODE_TRANSLATION);

    // Nothing is undone when a deeper level fails.
    pal::files::InjectFault(pal::files::FileOp::CreateDirectory, u"C:\\p\\q\\r", ERROR_DISK_FULL);
    // C:\p and C:\p\q are made before the level r fails, and both have to remain.
    Outcome o = Attempt([] { win::fs::CreateFolderPath(u"C:\\p\\q\\r\\f", u"\\"); });
    EXPECT_EQ(o.code, ERROR_DISK_FULL);
    EXPECT_TRUE(win::fs::FolderExists(u"C:\\p\\q"));
}

TEST_F(FsQueries, AccessCheckRefusalsPassThrough) {
    auto ctx = CBasekitCtx::Instance();
    // The context is shared by the process, so from here on each checked path containing "secret"
    // is refused, until the unrestricted object is put back at the end.
    CBasekitCtxTestPeer::SetPermissions(*ctx, boost::make_shared<RefusingPermissions>());
    struct Case {
        const char* name;
        std::function<void()> op;
        std::string lastEntry;
    } cases[] = {
        {"FileExists", [] { win::fs::FileExists(u"C:\\secret\\f"); }, "Access to [C:\\secret\\f] refused."},
        {"FileExists UTF-8", [] { win::fs::FileExists(std::string("C:\\secret\\f")); },
         "Access to [C:\\secret\\f] refused."},
        {"FolderExists", [] { win::fs::FolderExists(u"C:\\secret"); }, "Access to [C:\\secret] refused."},
        {"CreateFolder", [] { win::fs::CreateFolder(u"C:\\secret"); }, "Failed to create directory 'C:\\secret'."},
        {"CreateFolderPath", [] { win::fs::CreateFolderPath(u"C:\\secret\\x\\f", u"\\"); },
         "Access to [C:\\secret\\x\\f] refused."},
        {"DeleteFolder", [] { win::fs::DeleteFolder(u"C:\\secret"); },
         "The specified directory cannot be removed: [C:\\secret]."},
        {"CPathUtils::Exists", [] { CPathUtils::Exists("C:\\secret"); },
         "CPathUtils: Failed to check whether [C:\\secret] exists."},
    };
    // The refusal itself must stay readable in what(), while the last entry tells whether the
    // function adds context of its own. FileExists, FolderExists and CreateFolderPath pass the
    // refusal on unchanged; CreateFolder, DeleteFolder and CPathUtils::Exists put their message
    // around it.
    for (const auto& c : cases) {
        Outcome o = Attempt(c.op);
        ASSERT_TRUE(o.threw) << c.name;
        EXPECT_TRUE(Contains(o.what, "refused.")) << c.name;
        EXPECT_EQ(o.entries.back().text, c.lastEntry) << c.name;
    }
    // Shows that the refused creations stopped before touching the disk. This has to be looked at
    // before CreateFolderStrict below makes the very same folder.
    EXPECT_FALSE(fs::exists(root_.Path() + "/C/secret"));
    // The folder functions that skip the check still work there.
    win::fs::CreateFolderStrict(u"C:\\secret");
    // The refusing object is still installed, so FolderExists would throw here; only the variant
    // without the check can confirm the folder.
    EXPECT_TRUE(win::fs::FolderExistsNoCheck(u"C:\\secret"));
    // Later tests in the same process would otherwise inherit the refusals.
    CBasekitCtxTestPeer::SetPermissions(*ctx, boost::make_shared<security::CUnrestrictedFilesAccessPermissions>());
}
