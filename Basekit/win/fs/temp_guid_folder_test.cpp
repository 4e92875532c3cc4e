/*
 * Takes the temporary-folder holder through its whole life: it names no folder until Create
 * succeeds, Create makes one GUID-named folder below the base, and the destructor removes that
 * folder with its content. Holders often sit in inner blocks, so that the checks after a block see
 * what the destructor left behind. Two tests force Create to fail, one through a replaced name
 * source and one through an injected fault, and expect the holder to report no folder afterwards.
 */
#include "Basekit/win/fs/temp_guid_folder.h"

#include <filesystem>
#include <regex>

#include "Basekit/win/fs/fs_queries.h"
#include "Basekit/win/fs/fs_test_util.h"

using namespace fs_test;
namespace fs = std::filesystem;

class TempGuidFolder : public FsTest {
protected:
    void TearDown() override {
        // The name source is set through a static call, so a replacement made by one test would
        // reach the next without this reset.
        CTempGuidFolder::SetNameSourceForTest(nullptr);
        FsTest::TearDown();
    }
};

TEST_F(TempGuidFolder, CreatesOneGuidFolderOnceBelowAMissingBase) {
    std::string folder;
    {
        CTempGuidFolder temp("C:\\Windows\\TEMP\\certs");
        EXPECT_EQ(temp.Folder(), "");
        temp.Create();
        folder = temp.Folder();
        EXPECT_TRUE(std::regex_match(
            folder,
            std::regex(
                R"(C:\\Windows\\TEMP\\certs\\\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\}\\)")))
            << folder;
        // A second Create must keep the first folder. A new name here would leave the first folder
        // without an owner to delete it.
        temp.Create();
        EXPECT_EQ(temp.Folder(), folder);
        EXPECT_TRUE(win::fs::FolderExists(util::Utf8ToWide(folder)));
        // Content on two levels makes the removal prove that it is recursive, because Windows
        // refuses to remove a folder that is not empty.
        ASSERT_TRUE(CreateDirectoryW(util::Utf8ToWide(folder + "sub").c_str(), nullptr));
        ASSERT_TRUE(WriteText(util::Utf8ToWide(folder + "key.pem"), "pem"));
        ASSERT_TRUE(WriteText(util::Utf8ToWide(folder + "sub\\chain.pem"), "pem"));
    }
    EXPECT_FALSE(Exists(util::Utf8ToWide(folder)));
    EXPECT_TRUE(win::fs::FolderExists(u"C:\\Windows\\TEMP\\certs"));  // the base stays

    // Holders never collide.
    CTempGuidFolder a("C:\\base"), b("C:\\base");
    a.Create();
    b.Create();
    EXPECT_NE(a.Folder(), b.Folder());
}

TEST_F(TempGuidFolder, TheSeparatorFollowsTheBase) {
    // Parents are found by '\' only, so a base written with '/' must exist.
    win::fs::CreateFolderRecursive(u"C:\\slashed\\base");
    CTempGuidFolder temp("C:/slashed/base");
    temp.Create();
    // The base keeps its spelling and only the end of the path is '\', so the result has the form
    // C:/slashed/base/{...}\.
    EXPECT_EQ(temp.Folder().rfind("C:/slashed/base/{", 0), 0u) << temp.Folder();
    EXPECT_EQ(temp.Folder().back(), '\\');
    EXPECT_TRUE(win::fs::FolderExists(util::Utf8ToWide(temp.Folder())));
}

TEST_F(TempGuidFolder, ReleaseLogsWhatItCannotDeleteAndThrowsNothing) {
    logging::scoped_log_capture_t capture;
    std::string folder;
    HANDLE held = INVALID_HANDLE_VALUE;
    {
        CTempGuidFolder temp("C:\\base");
        temp.Create();
        folder = temp.Folder();
        ASSERT_TRUE(WriteText(util::Utf8ToWide(folder + "open.bin"), "x"));
        // The handle shares reading but not deletion, so open.bin cannot be deleted while it is
        // open. It is declared outside the block to outlive the holder's destructor.
        held = CreateFileW(util::Utf8ToWide(folder + "open.bin").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(held, INVALID_HANDLE_VALUE);
    }
    EXPECT_TRUE(Contains(capture.text(), "ERR |Failed to delete temporary directory [" + folder + "]."))
        << capture.text();
    EXPECT_TRUE(Exists(util::Utf8ToWide(folder + "open.bin")));
    CloseHandle(held);
}

TEST_F(TempGuidFolder, AHolderThatCreatedNothingRemovesNothing) {
    ASSERT_TRUE(CreateDirectoryW(u"C:\\base", nullptr));
    ASSERT_TRUE(WriteText(u"C:\\base\\precious.txt", "keep"));
    { CTempGuidFolder unused("C:\\base"); }
    EXPECT_TRUE(Exists(u"C:\\base\\precious.txt"));
}

TEST_F(TempGuidFolder, AnEmptyGuidTextFailsInsteadOfTakingTheBase) {
    ASSERT_TRUE(CreateDirectoryW(u"C:\\base", nullptr));
    ASSERT_TRUE(WriteText(u"C:\\base\\precious.txt", "keep"));
    // With an empty name the folder path would come down to the base itself, and the destructor
    // would then take precious.txt with it.
    CTempGuidFolder::SetNameSourceForTest([] { return std::string(); });
    {
        CTempGuidFolder temp("C:\\base");
        Outcome o = Attempt([&] { temp.Create(); });
        EXPECT_EQ(o.kind, "runtime");
        EXPECT_EQ(o.what, "Failed to make the name of a temporary folder below [C:\\base].");
        EXPECT_EQ(temp.Folder(), "");
    }
    EXPECT_TRUE(Exists(u"C:\\base\\precious.txt"));
}

TEST_F(TempGuidFolder, AFailedCreationLeavesTheHolderEmpty) {
    pal::files::InjectFault(pal::files::FileOp::CreateDirectory, u"C:\\denied", ERROR_ACCESS_DENIED);
    CTempGuidFolder temp("C:\\denied");
    Outcome o = Attempt([&] { temp.Create(); });
    ASSERT_TRUE(o.threw);
    // The fault is set on the base, while the message names the GUID folder below it, hence the
    // open end after the brace.
    EXPECT_TRUE(Contains(o.entries.back().text, "CPathUtils: Failed to create directory (path = [C:\\denied\\{"))
        << o.what;
    EXPECT_EQ(temp.Folder(), "");
}
