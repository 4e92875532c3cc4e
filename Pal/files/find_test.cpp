#include <unistd.h>

#include <filesystem>
#include <vector>

#include "Pal/files/files_test_util.h"
#include "Pal/hostroot/hostroot.h"

using namespace files_test;

namespace {

// The names a search returns, in order, or "error N".
std::vector<std::string> Search(const std::u16string& mask) {
    WIN32_FIND_DATAW data{};
    HANDLE h = FindFirstFileW(mask.c_str(), &data);
    if (h == INVALID_HANDLE_VALUE) return {"error " + std::to_string(GetLastError())};
    std::vector<std::string> names;
    do {
        names.push_back(Utf8(data.cFileName));
    } while (FindNextFileW(h, &data));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    EXPECT_TRUE(FindClose(h));
    return names;
}

using Names = std::vector<std::string>;

}  // namespace

class Find : public FilesTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(CreateDirectoryW(u"C:\\list", nullptr));
        ASSERT_TRUE(CreateDirectoryW(u"C:\\list\\sub", nullptr));
        for (const char16_t* f :
             {u"C:\\list\\b.txt", u"C:\\list\\A.log", u"C:\\list\\Zed.TXT", u"C:\\list\\sub\\deep.txt"})
            ASSERT_TRUE(WriteText(f, "12345"));
    }
};

TEST_F(Find, PatternsMatchWithoutRegardToCaseInFolderOrder) {
    struct Case {
        std::u16string mask;
        Names names;
    } cases[] = {
        {u"C:\\list\\*", {".", "..", "A.log", "b.txt", "sub", "Zed.TXT"}},
        {u"C:\\list\\*.*", {".", "..", "A.log", "b.txt", "sub", "Zed.TXT"}},
        {u"C:/LIST/*.txt", {"b.txt", "Zed.TXT"}},
        {u"C:\\list\\?.TXT", {"b.txt"}},
        {u"C:\\list\\s*", {"sub"}},
        {u"C:\\list\\*e*", {"Zed.TXT"}},
        {u"C:\\list\\B.TXT", {"b.txt"}},  // no wildcard: the entry itself, named as on disk
        {u"C:\\list\\sub", {"sub"}},
        {u"\\\\?\\C:\\list\\sub\\*", {".", "..", "deep.txt"}},
        {u"C:\\list\\none*", {"error 2"}},
        {u"C:\\list\\none.txt", {"error 2"}},
        {u"C:\\list\\", {"error 2"}},  // a trailing separator finds nothing
        {u"C:\\missing\\*", {"error 3"}},
        {u"C:\\list\\b.txt\\*", {"error 267"}},
        {u"C:\\list\\b.txt\\x\\*", {"error 3"}},
        {u"C:\\list\\a<b*", {"error 123"}},
    };
    for (const auto& c : cases) EXPECT_EQ(Search(c.mask), c.names) << Utf8(c.mask);
}

TEST_F(Find, DriveAndShareRootsHaveNoDotEntries) {
    for (const auto& name : Search(u"C:\\*")) {
        EXPECT_NE(name, ".");
        EXPECT_NE(name, "..");
    }
    EXPECT_EQ(Search(u"C:\\li*"), Names{"list"});
    std::filesystem::create_directories(root_.Path() + "/unc/srv/share/in");
    EXPECT_EQ(Search(u"\\\\srv\\share\\*"), Names{"in"});
    EXPECT_EQ(Search(u"\\\\srv\\share\\in\\*"), (Names{".", ".."}));
}

TEST_F(Find, EntriesCarryKindSizeTimesAndLinks) {
    ASSERT_EQ(::symlink(HostPath(u"C:\\list\\sub").c_str(), HostPath(u"C:\\list\\junction").c_str()), 0);
    ASSERT_EQ(::symlink(HostPath(u"C:\\list\\b.txt").c_str(), HostPath(u"C:\\list\\filelink").c_str()), 0);
    struct Expect {
        std::u16string mask;
        DWORD attributes;
        DWORD size;
        DWORD tag;
    } cases[] = {
        {u"C:\\list\\b.txt", FILE_ATTRIBUTE_ARCHIVE, 5, 0},
        {u"C:\\list\\sub", FILE_ATTRIBUTE_DIRECTORY, 0, 0},
        {u"C:\\list\\junction", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT, 0, IO_REPARSE_TAG_SYMLINK},
        {u"C:\\list\\filelink", FILE_ATTRIBUTE_REPARSE_POINT, 0, IO_REPARSE_TAG_SYMLINK},
    };
    for (const auto& c : cases) {
        WIN32_FIND_DATAW data{};
        HANDLE h = FindFirstFileW(c.mask.c_str(), &data);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << Utf8(c.mask);
        EXPECT_EQ(data.dwFileAttributes, c.attributes) << Utf8(c.mask);
        EXPECT_EQ(data.nFileSizeLow, c.size) << Utf8(c.mask);
        EXPECT_EQ(data.dwReserved0, c.tag) << Utf8(c.mask);
        EXPECT_NE(data.ftLastWriteTime.dwHighDateTime, 0u) << Utf8(c.mask);
        FindClose(h);
    }
}

TEST_F(Find, HandlesAndInjectedFailures) {
    WIN32_FIND_DATAW data{};
    pal::files::InjectFault(pal::files::FileOp::Find, u"\\list\\", ERROR_ACCESS_DENIED, 1);
    EXPECT_EQ(FindFirstFileW(u"C:\\list\\*", &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

    HANDLE h = FindFirstFileW(u"C:\\list\\*", &data);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    pal::files::InjectFault(pal::files::FileOp::FindNext, u"", ERROR_NOT_READY, 1);
    EXPECT_FALSE(FindNextFileW(h, &data));
    EXPECT_EQ(GetLastError(), ERROR_NOT_READY);
    EXPECT_TRUE(FindClose(h));
    EXPECT_FALSE(FindClose(h));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    // A file handle is no search handle.
    HANDLE file = CreateFileW(u"C:\\list\\b.txt", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_FALSE(FindNextFileW(file, &data));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(FindClose(file));
    CloseHandle(file);
}

namespace {

// The names FindFirstFileNameW and FindNextFileNameW give for a path, in
// order, or "error N" when the first call fails.
std::vector<std::string> FileNames(const std::u16string& path) {
    WCHAR name[MAX_PATH];
    DWORD length = MAX_PATH;
    HANDLE h = FindFirstFileNameW(path.c_str(), 0, &length, name);
    if (h == INVALID_HANDLE_VALUE) return {"error " + std::to_string(GetLastError())};
    std::vector<std::string> names;
    do {
        EXPECT_EQ(length, std::u16string_view(name).size() + 1);
        names.push_back(Utf8(name));
        length = MAX_PATH;
    } while (FindNextFileNameW(h, &length, name));
    EXPECT_EQ(GetLastError(), ERROR_HANDLE_EOF);
    EXPECT_TRUE(FindClose(h));
    return names;
}

}  // namespace

// A file's names are its hard links on its own drive, from the drive's root;
// links to it and names on other drives are none of them.
TEST_F(Find, TheNamesOfAFileAreItsHardLinksOnItsDrive) {
    namespace fs = std::filesystem;
    ASSERT_TRUE(CreateDirectoryW(u"C:\\other", nullptr));
    fs::create_directories(pal::hostroot::Drive('D'));
    fs::create_hard_link(HostPath(u"C:\\list\\b.txt"), HostPath(u"C:\\other\\Second.txt"));
    fs::create_hard_link(HostPath(u"C:\\list\\b.txt"), HostPath(u"C:\\list\\sub\\third"));
    fs::create_hard_link(HostPath(u"C:\\list\\b.txt"), pal::hostroot::Drive('D') + "/on-d.txt");
    fs::create_symlink(HostPath(u"C:\\list\\b.txt"), HostPath(u"C:\\link.txt"));
    fs::create_directory_symlink(HostPath(u"C:\\list"), HostPath(u"C:\\list-link"));
    const Names all = {"\\list\\b.txt", "\\list\\sub\\third", "\\other\\Second.txt"};
    const struct {
        std::u16string path;
        Names names;
    } cases[] = {
        {u"C:\\list\\b.txt", all},
        {u"c:/OTHER/second.TXT", all},
        {u"C:\\link.txt", all},  // the file the link leads to
        {u"C:\\list-link\\sub\\third", all},
        {u"D:\\on-d.txt", {"\\on-d.txt"}},
        {u"C:\\list\\A.log", {"\\list\\A.log"}},
        {u"C:\\list\\sub", {"\\list\\sub"}},
        {u"C:\\list\\none.txt", {"error " + std::to_string(ERROR_FILE_NOT_FOUND)}},
        {u"C:\\none\\b.txt", {"error " + std::to_string(ERROR_PATH_NOT_FOUND)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Utf8(c.path));
        EXPECT_EQ(FileNames(c.path), c.names);
    }
}

TEST_F(Find, ANameThatDoesNotFitAsksForTheSizeAndTheSearchStaysWhereItWas) {
    std::filesystem::create_hard_link(HostPath(u"C:\\list\\b.txt"), HostPath(u"C:\\list\\sub\\a-longer-name"));
    WCHAR name[MAX_PATH] = {};
    DWORD length = 5;
    EXPECT_EQ(FindFirstFileNameW(u"C:\\list\\b.txt", 0, &length, name), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(length, std::u16string_view(u"\\list\\b.txt").size() + 1);
    length = 0;
    EXPECT_EQ(FindFirstFileNameW(u"C:\\list\\b.txt", 0, &length, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    HANDLE h = FindFirstFileNameW(u"C:\\list\\b.txt", 0, &length, name);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Utf8(name), "\\list\\b.txt");
    length = 12;
    EXPECT_FALSE(FindNextFileNameW(h, &length, name));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    const DWORD needed = static_cast<DWORD>(std::u16string_view(u"\\list\\sub\\a-longer-name").size() + 1);
    EXPECT_EQ(length, needed);
    EXPECT_TRUE(FindNextFileNameW(h, &length, name));
    EXPECT_EQ(Utf8(name), "\\list\\sub\\a-longer-name");
    EXPECT_FALSE(FindNextFileNameW(h, &length, name));
    EXPECT_EQ(GetLastError(), ERROR_HANDLE_EOF);
    EXPECT_TRUE(FindClose(h));
    EXPECT_FALSE(FindNextFileNameW(h, &length, name));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    length = MAX_PATH;
    EXPECT_EQ(FindFirstFileNameW(u"C:\\list\\b.txt", 1, &length, name), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}
