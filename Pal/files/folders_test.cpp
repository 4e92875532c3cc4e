#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "Pal/files/files_test_util.h"

using namespace files_test;
namespace fs = std::filesystem;

class Folders : public FilesTest {};

TEST_F(Folders, CreateDirectoryErrors) {
    ASSERT_TRUE(WriteText(u"C:\\file.txt", "x"));
    ASSERT_TRUE(CreateDirectoryW(u"C:\\made", nullptr));
    std::u16string longest = u"C:\\" + std::u16string(244, u'd');  // 247 characters: the longest folder path
    struct Case {
        std::u16string path;
        BOOL ok;
        DWORD error;
    } cases[] = {
        {u"C:\\made\\sub", TRUE, 0},
        {u"C:\\made", FALSE, ERROR_ALREADY_EXISTS},
        {u"c:\\MADE\\", FALSE, ERROR_ALREADY_EXISTS},
        {u"C:\\file.txt", FALSE, ERROR_ALREADY_EXISTS},
        {u"C:\\", FALSE, ERROR_ALREADY_EXISTS},
        {u"C:\\no\\such", FALSE, ERROR_PATH_NOT_FOUND},
        {u"C:\\file.txt\\sub", FALSE, ERROR_PATH_NOT_FOUND},
        {u"Q:\\x", FALSE, ERROR_PATH_NOT_FOUND},
        {longest, TRUE, 0},
        {longest + u"e", FALSE, ERROR_FILENAME_EXCED_RANGE},
        {u"\\\\?\\" + longest + u"e", TRUE, 0},
    };
    for (const auto& c : cases) {
        SetLastError(0);
        EXPECT_EQ(CreateDirectoryW(c.path.c_str(), nullptr), c.ok) << Utf8(c.path);
        if (!c.ok) {
            EXPECT_EQ(GetLastError(), c.error) << Utf8(c.path);
        }
    }
}

TEST_F(Folders, RemoveDirectoryAndDeleteFileRefuseTheWrongKindOfObject) {
    ASSERT_TRUE(CreateDirectoryW(u"C:\\empty", nullptr));
    ASSERT_TRUE(CreateDirectoryW(u"C:\\full", nullptr));
    ASSERT_TRUE(WriteText(u"C:\\full\\f.txt", "x"));
    ASSERT_TRUE(CreateDirectoryW(u"C:\\ro", nullptr));
    ASSERT_TRUE(SetFileAttributesW(u"C:\\ro", FILE_ATTRIBUTE_READONLY));
    struct Case {
        const char* name;
        BOOL (*op)(LPCWSTR);
        std::u16string path;
        BOOL ok;
        DWORD error;
    } cases[] = {
        {"remove a missing folder", RemoveDirectoryW, u"C:\\missing", FALSE, ERROR_FILE_NOT_FOUND},
        {"remove below a missing folder", RemoveDirectoryW, u"C:\\missing\\x", FALSE, ERROR_PATH_NOT_FOUND},
        {"remove a folder with content", RemoveDirectoryW, u"C:\\full", FALSE, ERROR_DIR_NOT_EMPTY},
        {"remove a file as a folder", RemoveDirectoryW, u"C:\\full\\f.txt", FALSE, ERROR_DIRECTORY},
        {"remove a drive root", RemoveDirectoryW, u"C:\\", FALSE, ERROR_ACCESS_DENIED},
        {"remove a read-only folder", RemoveDirectoryW, u"C:\\ro", FALSE, ERROR_ACCESS_DENIED},
        {"remove an empty folder", RemoveDirectoryW, u"C:\\EMPTY", TRUE, 0},
        {"delete a folder as a file", DeleteFileW, u"C:\\full", FALSE, ERROR_ACCESS_DENIED},
        {"delete a missing file", DeleteFileW, u"C:\\full\\none.txt", FALSE, ERROR_FILE_NOT_FOUND},
        {"delete a file", DeleteFileW, u"C:\\full\\F.TXT", TRUE, 0},
        {"remove the emptied folder", RemoveDirectoryW, u"C:\\full", TRUE, 0},
    };
    for (const auto& c : cases) {
        SetLastError(0);
        EXPECT_EQ(c.op(c.path.c_str()), c.ok) << c.name;
        if (!c.ok) {
            EXPECT_EQ(GetLastError(), c.error) << c.name;
        }
    }
}

TEST_F(Folders, LinksAreRemovedWithoutTouchingTheirTargets) {
    ASSERT_TRUE(CreateDirectoryW(u"C:\\target", nullptr));
    ASSERT_TRUE(WriteText(u"C:\\target\\keep.txt", "keep"));
    const std::string target = HostPath(u"C:\\target");
    ASSERT_EQ(::symlink(target.c_str(), (root_.Path() + "/C/dirlink").c_str()), 0);
    ASSERT_EQ(::symlink((target + "/keep.txt").c_str(), (root_.Path() + "/C/filelink").c_str()), 0);

    EXPECT_EQ(GetFileAttributesW(u"C:\\dirlink"), FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT);
    EXPECT_EQ(ReadText(u"C:\\dirlink\\keep.txt"), "keep");  // paths pass through links
    EXPECT_FALSE(DeleteFileW(u"C:\\dirlink"));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(RemoveDirectoryW(u"C:\\filelink"));
    EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);

    EXPECT_TRUE(RemoveDirectoryW(u"C:\\dirlink"));  // not empty behind the link, yet only the link goes
    EXPECT_TRUE(DeleteFileW(u"C:\\filelink"));
    EXPECT_FALSE(Exists(u"C:\\dirlink"));
    EXPECT_FALSE(Exists(u"C:\\filelink"));
    EXPECT_EQ(ReadText(u"C:\\target\\keep.txt"), "keep");
}

TEST_F(Folders, AttributesAndTheirQueries) {
    ASSERT_TRUE(WriteText(u"C:\\a.txt", "abcdef"));
    struct Case {
        DWORD set, get;
    } cases[] = {
        {FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM},
        {FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE},
        {FILE_ATTRIBUTE_NORMAL, FILE_ATTRIBUTE_NORMAL},
        {FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED,
         FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED},
        {FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_TEMPORARY, FILE_ATTRIBUTE_TEMPORARY},  // the kind cannot be set
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(SetFileAttributesW(u"C:\\a.txt", c.set));
        EXPECT_EQ(GetFileAttributesW(u"C:\\a.txt"), c.get) << std::hex << c.set;
    }
    EXPECT_FALSE(SetFileAttributesW(u"C:\\none.txt", FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    WIN32_FILE_ATTRIBUTE_DATA data{};
    ASSERT_TRUE(GetFileAttributesExW(u"C:\\a.txt", GetFileExInfoStandard, &data));
    EXPECT_EQ(data.nFileSizeLow, 6u);
    EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_TEMPORARY);
    // The last-write time is a FILETIME of about now.
    ULONGLONG ticks = (static_cast<ULONGLONG>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                      data.ftLastWriteTime.dwLowDateTime;
    long long now = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                            .count() *
                        10 +
                    116444736000000000LL;
    EXPECT_LT(std::llabs(now - static_cast<long long>(ticks)), 600LL * 10000000LL);
    EXPECT_FALSE(GetFileAttributesExW(u"C:\\a.txt", GetFileExMaxInfoLevel, &data));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    ASSERT_TRUE(GetFileAttributesExW(u"C:\\Windows", GetFileExInfoStandard, &data));
    EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(data.nFileSizeLow, 0u);
}
