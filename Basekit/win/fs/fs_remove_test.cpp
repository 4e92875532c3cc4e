/*
 * Exercises the deleting, searching, copying and moving calls of win::fs against a host root that
 * belongs to one test. Attempt turns whatever a call throws into an Outcome, so a test can compare
 * its kind, code and entries instead of catching exceptions itself. System failures that are hard
 * to provoke come from InjectFault, which has to be set before the call it should hit. The pauses
 * of RemoveEmptyFolder are recorded in the fixture's pauses_ and take no time. Several tests run
 * their calls in a fixed order, a later one relying on the files an earlier one left or removed.
 */
#include "Basekit/win/fs/fs_remove.h"

#include <unistd.h>

#include <filesystem>

#include "Basekit/win/fs/fs_queries.h"
#include "Basekit/win/fs/fs_test_util.h"

using namespace fs_test;
namespace fs = std::filesystem;

namespace {

// Needed because ::symlink takes host paths, while the tests otherwise speak in Windows paths. A
// failed mapping is recorded as a test failure but does not stop the test.
std::string HostPath(const std::u16string& path) {
    std::string out;
    EXPECT_EQ(pal::files::MapToHostPath(path, out), ERROR_SUCCESS);
    return out;
}

// Drops the trace entries, so an index counts messages only. The tests read the operation's own
// text with at(1), which throws rather than reading past the end when fewer messages came.
std::vector<std::string> MessageTexts(const Outcome& o) {
    std::vector<std::string> texts;
    for (const auto& e : o.entries)
        if (!e.is_trace) texts.push_back(e.text);
    return texts;
}

// The share mode decides what others may do while the handle is open: without FILE_SHARE_DELETE a
// delete fails with a sharing violation. The caller closes the handle.
HANDLE HoldOpen(const std::u16string& path, DWORD share) {
    return CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr);
}

}  // namespace

class FsRemove : public FsTest {};

TEST_F(FsRemove, ClearReadOnlyWarnsAndKeepsTheLastError) {
    ASSERT_TRUE(WriteText(u"C:\\ro.txt", "x"));
    ASSERT_TRUE(SetFileAttributesW(u"C:\\ro.txt", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
    logging::scoped_log_capture_t capture;
    pal::files::InjectFault(pal::files::FileOp::SetAttributes, u"ro.txt", ERROR_ACCESS_DENIED, 1);
    win::fs::ClearReadOnly(u"C:\\ro.txt");
    // Has to come straight after the call, since any further system call may replace the last
    // error. It shows that writing the warning does not disturb the code of the failure.
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // The current flags are read-only (1) plus hidden (2), hence 00000003, of which only 00000001
    // is to be cleared.
    EXPECT_TRUE(Contains(capture.text(),
                         "WARN|Failed to clear file attributes. Path: [C:\\ro.txt], CurrentFlags: "
                         "[00000003], FlagsToClear: [00000001]"))
        << capture.text();
    // The fault was used up by the first call, so this one succeeds: 3 without 1 leaves 2, the
    // hidden flag alone.
    win::fs::ClearReadOnly(u"C:\\ro.txt");
    EXPECT_EQ(GetFileAttributesW(u"C:\\ro.txt"), static_cast<DWORD>(FILE_ATTRIBUTE_HIDDEN));
    win::fs::ClearReadOnly(u"C:\\none.txt");  // nothing to clear, nothing said
}

TEST_F(FsRemove, DeleteFileCases) {
    ASSERT_TRUE(WriteText(u"C:\\ro.txt", "x"));
    ASSERT_TRUE(SetFileAttributesW(u"C:\\ro.txt", FILE_ATTRIBUTE_READONLY));
    ASSERT_TRUE(WriteText(u"C:\\plain.txt", "x"));
    // The rows depend on their order. The first leaves ro.txt in place for the second, and the
    // third deletes plain.txt under its upper-case name, so the fourth finds it missing.
    struct Case {
        const char* name;
        std::u16string path;
        bool clearReadOnly;
        std::int32_t code;  // 0: deleted
    } cases[] = {
        {"read-only, kept read-only", u"C:\\ro.txt", false, ERROR_ACCESS_DENIED},
        {"read-only, cleared first", u"C:\\ro.txt", true, 0},
        {"plain file", u"C:\\PLAIN.TXT", false, 0},
        {"missing file", u"C:\\plain.txt", false, ERROR_FILE_NOT_FOUND},
        {"missing folder", u"C:\\nodir\\x", true, ERROR_PATH_NOT_FOUND},
    };
    for (const auto& c : cases) {
        Outcome o = Attempt([&] { win::fs::DeleteFile(c.path, c.clearReadOnly); });
        EXPECT_EQ(o.code, c.code) << c.name;
        if (c.code) {
            EXPECT_EQ(o.kind, "win32") << c.name;
            EXPECT_EQ(MessageTexts(o).at(1), "Failed to delete file: [" + U8(c.path) + "].") << c.name;
        } else {
            EXPECT_FALSE(Exists(c.path)) << c.name;
        }
    }
}

TEST_F(FsRemove, SharingViolationsNameTheProcessesThatHoldTheFile) {
    ASSERT_TRUE(WriteText(u"C:\\held.txt", "x"));
    // Shares reading but not deleting, so each removal and the move below meet a sharing violation
    // until the handle is closed.
    HANDLE h = HoldOpen(u"C:\\held.txt", FILE_SHARE_READ);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    Outcome o = Attempt([] { win::fs::DeleteFile(u"C:\\held.txt", true); });
    EXPECT_EQ(o.code, ERROR_SHARING_VIOLATION);
    EXPECT_TRUE(Contains(o.what, "Failed to delete file: [C:\\held.txt].\r\n")) << o.what;
    EXPECT_TRUE(Contains(o.what, "locked by")) << o.what;

    o = Attempt([] { win::fs::RemovePath(u"C:\\held.txt"); });
    EXPECT_EQ(o.kind, "runtime");  // the Boost.Filesystem error with the holders added
    EXPECT_TRUE(Contains(o.what, "boost::filesystem::remove")) << o.what;
    EXPECT_TRUE(Contains(o.what, "locked by")) << o.what;

    ASSERT_TRUE(WriteText(u"C:\\target.txt", "t"));
    o = Attempt([] { win::fs::MoveFile("C:\\held.txt", "C:\\target.txt"); });
    EXPECT_TRUE(Contains(o.what, "locked by")) << o.what;
    // The rename text is a trace entry, which MessageTexts would leave out, so the entries are
    // read directly.
    EXPECT_EQ(o.entries.back().text, "Failed to rename file [C:\\held.txt] to [C:\\target.txt].");
    EXPECT_TRUE(o.entries.back().is_trace);
    CloseHandle(h);
    // None of the three failed calls may have removed the file.
    EXPECT_TRUE(Exists(u"C:\\held.txt"));
}

TEST_F(FsRemove, RemovePathCases) {
    ASSERT_TRUE(WriteText(u"C:\\ro.txt", "x"));
    ASSERT_TRUE(SetFileAttributesW(u"C:\\ro.txt", FILE_ATTRIBUTE_READONLY));
    ASSERT_TRUE(CreateDirectoryW(u"C:\\full", nullptr));
    ASSERT_TRUE(WriteText(u"C:\\full\\f", "x"));
    ASSERT_TRUE(CreateDirectoryW(u"C:\\empty", nullptr));
    // A missing path counts as success, while a folder with content fails and stays.
    struct Case {
        std::u16string path;
        std::int32_t code;
        bool goneAfter;
    } cases[] = {
        {u"C:\\ro.txt", 0, true},  // second try after clearing the attribute
        {u"C:\\missing", 0, true},
        {u"C:\\empty", 0, true},
        {u"C:\\full", ERROR_DIR_NOT_EMPTY, false},
    };
    for (const auto& c : cases) {
        Outcome o = Attempt([&] { win::fs::RemovePath(c.path); });
        EXPECT_EQ(o.code, c.code) << U8(c.path);
        // Holders are added for a sharing violation only, so this failure remains the plain
        // Boost.Filesystem error.
        if (c.code) {
            EXPECT_EQ(o.kind, "boost") << U8(c.path);
        }
        EXPECT_EQ(!Exists(c.path), c.goneAfter) << U8(c.path);
    }
    win::fs::RemoveFile("C:\\full\\f");
    EXPECT_FALSE(Exists(u"C:\\full\\f"));
}

TEST_F(FsRemove, SearchesEndQuietlyOrWarnOnce) {
    ASSERT_TRUE(CreateDirectoryW(u"C:\\s", nullptr));
    logging::scoped_log_capture_t capture;
    {
        // A missing folder is an ordinary end of the search: no error is kept and nothing is
        // logged.
        win::fs::CFileSearch search(u"C:\\nofolder\\*");
        EXPECT_TRUE(search.Ended());
        EXPECT_EQ(search.Error(), 0u);
    }
    EXPECT_EQ(capture.text(), "");
    pal::files::InjectFault(pal::files::FileOp::Find, u"C:\\s", ERROR_ACCESS_DENIED, 1);
    {
        // Any other failure of the start does not throw from the constructor either. It is logged
        // as a warning and kept in Error(), which lets a caller tell it from an empty result.
        win::fs::CFileSearch search(u"C:\\s\\*");
        EXPECT_TRUE(search.Ended());
        EXPECT_EQ(search.Error(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    }
    EXPECT_TRUE(Contains(capture.text(), "WARN|File search operation has failed. Search mask: [C:\\s\\*]."))
        << capture.text();
    EXPECT_TRUE(Contains(capture.text(), "Access is denied.")) << capture.text();

    ASSERT_TRUE(WriteText(u"C:\\s\\a", "a"));
    // Hits only the step to a next entry, so the search below still starts normally.
    pal::files::InjectFault(pal::files::FileOp::FindNext, u"C:\\s", ERROR_NOT_READY, 1);
    win::fs::CFileSearch search(u"C:\\s\\*");
    ASSERT_FALSE(search.Ended());
    Outcome o = Attempt([&] { search.Next(); });
    EXPECT_EQ(o.code, ERROR_NOT_READY);
    EXPECT_EQ(MessageTexts(o).at(1), "File search operation has failed. Search mask: [C:\\s\\*].");
    // After a failed step the search counts as ended, so a loop that tests Ended() stops.
    EXPECT_TRUE(search.Ended());
}

TEST_F(FsRemove, LongMasksGetTheLongPathPrefix) {
    // The folder path has 3 + 130 + 1 + 130 = 264 characters, more than the 260 of MAX_PATH, while
    // each name alone stays within the limit for one name. The setup therefore writes the prefix
    // itself, and the search gets the mask without it.
    const std::u16string a(130, u'a'), b(130, u'b');
    const std::u16string folder = u"C:\\" + a + u"\\" + b;
    ASSERT_TRUE(CreateDirectoryW((u"\\\\?\\C:\\" + a).c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW((u"\\\\?\\" + folder).c_str(), nullptr));
    ASSERT_TRUE(WriteText(u"\\\\?\\" + folder + u"\\x.txt", "x"));
    win::fs::CFileSearch search(folder + u"\\*.txt");
    EXPECT_EQ(U8(search.Mask()), U8(u"\\\\?\\" + folder + u"\\*.txt"));
    ASSERT_FALSE(search.Ended());
    EXPECT_EQ(U8(search.Data().cFileName), "x.txt");
}

TEST_F(FsRemove, ListFolderSplitsFoldersAndFiles) {
    ASSERT_TRUE(CreateDirectoryW(u"C:\\l", nullptr));
    ASSERT_TRUE(CreateDirectoryW(u"C:\\l\\sub", nullptr));
    ASSERT_TRUE(WriteText(u"C:\\l\\f.txt", "x"));
    ASSERT_TRUE(WriteText(u"C:\\l\\hidden.sys", "x"));
    ASSERT_TRUE(SetFileAttributesW(u"C:\\l\\hidden.sys", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
    // A link to a folder is listed among the folders, so a caller that descends into them has to
    // recognise links itself.
    ASSERT_EQ(::symlink(HostPath(u"C:\\l\\sub").c_str(), HostPath(u"C:\\l\\link").c_str()), 0);
    // The entry already present shows that the lists are appended to, not cleared.
    std::vector<std::u16string> folders{u"kept"}, files;
    win::fs::ListFolder(u"C:\\l\\*", folders, files);
    EXPECT_EQ(folders, (std::vector<std::u16string>{u"kept", u"C:\\l\\link", u"C:\\l\\sub"}));
    EXPECT_EQ(files, (std::vector<std::u16string>{u"C:\\l\\f.txt", u"C:\\l\\hidden.sys"}));
}

TEST_F(FsRemove, RemoveEmptyFolderRetriesOnlyWhileNotEmpty) {
    ASSERT_TRUE(CreateDirectoryW(u"C:\\busy", nullptr));
    ASSERT_TRUE(WriteText(u"C:\\busy\\f", "x"));
    logging::scoped_log_capture_t capture;
    Outcome o = Attempt([] { win::fs::RemoveEmptyFolder(u"C:\\busy"); });
    EXPECT_EQ(o.kind, "win32");
    EXPECT_EQ(o.code, ERROR_DIR_NOT_EMPTY);
    EXPECT_EQ(MessageTexts(o).at(1), "Failed to delete existing empty subfolder: [C:\\busy].");
    EXPECT_FALSE(Contains(o.what, "locked by"));
    // The folder never empties, so the error comes only after three pauses of 100 ms, numbered 0
    // to 2 in the log. With the real Sleep that is about 0.3 s.
    EXPECT_EQ(pauses_, (std::vector<DWORD>{100, 100, 100}));
    for (int n : {0, 1, 2})
        EXPECT_TRUE(Contains(capture.text(),
                             "Retrying remove directory 'C:\\busy'. Retry number: '" + std::to_string(n) + "'."))
            << capture.text();

    // A folder that empties during the pause goes on the next attempt.
    pauses_.clear();
    // Takes the place of the fixture's pause and empties the folder while the call waits: the
    // first attempt fails, the next succeeds, and one pause is recorded. TearDown restores the
    // default before pauses_ is destroyed, so the captured reference does not outlive it.
    win::fs::SetRemoveRetryPause([&](DWORD ms) {
        pauses_.push_back(ms);
        DeleteFileW(u"C:\\busy\\f");
    });
    win::fs::RemoveEmptyFolder(u"C:\\busy");
    EXPECT_FALSE(Exists(u"C:\\busy"));
    EXPECT_EQ(pauses_.size(), 1u);

    // Any other failure ends at once.
    pauses_.clear();
    // The folder is already gone, and waiting could not change that, so no pause may be recorded.
    o = Attempt([] { win::fs::RemoveEmptyFolder(u"C:\\busy"); });
    EXPECT_EQ(o.code, ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(pauses_.empty());
}

TEST_F(FsRemove, DeleteFolderTreeRemovesFilesBeforeSubfoldersAndNeverFollowsLinks) {
    // C:\tree\{f1, sub\{f2, f3, deeper\{f4}}, link -> C:\outside}
    for (const char16_t* d : {u"C:\\tree", u"C:\\tree\\sub", u"C:\\tree\\sub\\deeper", u"C:\\outside"})
        ASSERT_TRUE(CreateDirectoryW(d, nullptr));
    for (const char16_t* f : {u"C:\\tree\\f1", u"C:\\tree\\sub\\f2", u"C:\\tree\\sub\\f3", u"C:\\tree\\sub\\deeper\\f4",
                              u"C:\\outside\\keep"})
        ASSERT_TRUE(WriteText(f, "x"));
    ASSERT_EQ(::symlink(HostPath(u"C:\\outside").c_str(), HostPath(u"C:\\tree\\link").c_str()), 0);

    // A failure half-way shows the order and leaves the rest.
    pal::files::InjectFault(pal::files::FileOp::Delete, u"\\sub\\f3", ERROR_ACCESS_DENIED, 1);
    // In sub the files f2 and f3 come before the folder deeper. The failure at f3 therefore finds
    // f1 and f2 deleted, while f4, which would have come later, is still there.
    Outcome o = Attempt([] { win::fs::DeleteFolderTree(u"C:\\tree"); });
    EXPECT_EQ(o.code, ERROR_ACCESS_DENIED);
    EXPECT_FALSE(Exists(u"C:\\tree\\f1"));
    EXPECT_FALSE(Exists(u"C:\\tree\\sub\\f2"));
    EXPECT_TRUE(Exists(u"C:\\tree\\sub\\f3"));
    EXPECT_TRUE(Exists(u"C:\\tree\\sub\\deeper\\f4"));

    // With the fault used up, a second run clears what the first left, so an interrupted deletion
    // can simply be repeated.
    win::fs::DeleteFolderTree(u"C:\\tree");
    EXPECT_FALSE(Exists(u"C:\\tree"));
    EXPECT_TRUE(Exists(u"C:\\outside\\keep"));

    // A link handed over as the tree goes by itself.
    ASSERT_EQ(::symlink(HostPath(u"C:\\outside").c_str(), (root_.Path() + "/C/alias").c_str()), 0);
    // The trailing backslash matters: a path that ends in a separator can resolve to the folder
    // behind the link, whose content must survive.
    win::fs::DeleteFolder(u"C:\\alias\\");
    EXPECT_FALSE(Exists(u"C:\\alias"));
    EXPECT_TRUE(Exists(u"C:\\outside\\keep"));
}

TEST_F(FsRemove, DeleteFolderNamesThePathAsPassed) {
    ASSERT_TRUE(CreateDirectoryW(u"C:\\t", nullptr));
    ASSERT_TRUE(WriteText(u"C:\\t\\ro", "x"));
    ASSERT_TRUE(SetFileAttributesW(u"C:\\t\\ro", FILE_ATTRIBUTE_READONLY));
    // The tree deletion does not clear the read-only attribute, so one such file makes the whole
    // call fail.
    Outcome o = Attempt([] { win::fs::DeleteFolder(u"C:\\t\\"); });
    EXPECT_EQ(o.code, ERROR_ACCESS_DENIED);
    // DeleteFolder adds its message after those of the inner failure, hence back(). The path keeps
    // its trailing backslash.
    EXPECT_EQ(MessageTexts(o).back(), "The specified directory cannot be removed: [C:\\t\\].");
    SetFileAttributesW(u"C:\\t\\ro", FILE_ATTRIBUTE_NORMAL);
    win::fs::DeleteFolder(u"C:\\t\\");
    EXPECT_FALSE(Exists(u"C:\\t"));
}

TEST_F(FsRemove, CopyAndMove) {
    ASSERT_TRUE(WriteText(u"C:\\src.txt", "source"));
    ASSERT_TRUE(WriteText(u"C:\\old.txt", "old"));
    // CopyFile never overwrites, unlike CopyFileReplace further down.
    Outcome o = Attempt([] { win::fs::CopyFile(u"C:\\src.txt", u"C:\\old.txt"); });
    EXPECT_EQ(o.code, ERROR_FILE_EXISTS);
    EXPECT_EQ(MessageTexts(o).at(1), "Failed to copy file: [C:\\src.txt] -> [C:\\old.txt].");
    win::fs::CopyFile(u"C:\\src.txt", u"C:\\copy.txt");
    EXPECT_TRUE(Exists(u"C:\\copy.txt"));

    ASSERT_TRUE(SetFileAttributesW(u"C:\\old.txt", FILE_ATTRIBUTE_READONLY));
    win::fs::CopyFileReplace("C:\\src.txt", "C:\\old.txt");  // the read-only target goes first
    win::fs::CopyFileReplace("C:\\src.txt", "C:\\new.txt");
    // Had the old file's attributes survived the replacement, the read-only flag would still be
    // set.
    EXPECT_EQ(GetFileAttributesW(u"C:\\old.txt") & FILE_ATTRIBUTE_READONLY, 0u);
    // A failed copy keeps the Boost.Filesystem error, whereas a failed move below arrives as a
    // runtime error with a trace entry naming both paths.
    o = Attempt([] { win::fs::CopyFileReplace("C:\\none.txt", "C:\\x.txt"); });
    EXPECT_EQ(o.kind, "boost");
    EXPECT_EQ(o.code, ERROR_FILE_NOT_FOUND);

    win::fs::MoveFile("C:\\new.txt", "C:\\old.txt");  // replaces
    EXPECT_FALSE(Exists(u"C:\\new.txt"));
    o = Attempt([] { win::fs::MoveFile("C:\\none.txt", "C:\\old.txt"); });
    EXPECT_EQ(o.kind, "runtime");  // the Boost.Filesystem error carried on as the system's own failure
    EXPECT_EQ(o.code, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(o.entries.back().text, "Failed to rename file [C:\\none.txt] to [C:\\old.txt].");

    // Between two file systems the move copies.
    fs::create_directory(root_.Path() + "/D");
    // Both drives are folders below one host root, where a plain rename would do. The fault makes
    // D: count as another volume, which forces the copy.
    pal::files::InjectFault(pal::files::FileOp::CrossDevice, u"D:\\", 0);
    win::fs::MoveFile("C:\\old.txt", "D:\\moved.txt");
    EXPECT_FALSE(Exists(u"C:\\old.txt"));
    EXPECT_TRUE(Exists(u"D:\\moved.txt"));
}
