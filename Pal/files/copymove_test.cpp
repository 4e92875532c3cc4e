#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "Pal/files/files_test_util.h"

using namespace files_test;
namespace fs = std::filesystem;

class CopyMove : public FilesTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(CreateDirectoryW(u"C:\\src", nullptr));
        ASSERT_TRUE(CreateDirectoryW(u"C:\\dst", nullptr));
        ASSERT_TRUE(WriteText(u"C:\\src\\a.txt", "alpha"));
    }
};

TEST_F(CopyMove, CopyFileErrors) {
    ASSERT_TRUE(WriteText(u"C:\\dst\\exists.txt", "old"));
    ASSERT_TRUE(WriteText(u"C:\\dst\\ro.txt", "ro"));
    ASSERT_TRUE(SetFileAttributesW(u"C:\\dst\\ro.txt", FILE_ATTRIBUTE_READONLY));
    struct Case {
        const char* name;
        std::u16string source, target;
        BOOL failIfExists;
        BOOL ok;
        DWORD error;
        const char* targetText;
    } cases[] = {
        {"new target", u"C:\\src\\a.txt", u"C:\\dst\\new.txt", TRUE, TRUE, 0, "alpha"},
        {"existing target kept", u"C:\\src\\a.txt", u"C:\\dst\\exists.txt", TRUE, FALSE, ERROR_FILE_EXISTS, "old"},
        {"existing target replaced", u"C:\\src\\a.txt", u"C:\\DST\\EXISTS.TXT", FALSE, TRUE, 0, "alpha"},
        {"read-only target", u"C:\\src\\a.txt", u"C:\\dst\\ro.txt", FALSE, FALSE, ERROR_ACCESS_DENIED, "ro"},
        {"missing source", u"C:\\src\\none.txt", u"C:\\dst\\x.txt", FALSE, FALSE, ERROR_FILE_NOT_FOUND, nullptr},
        {"missing target folder", u"C:\\src\\a.txt", u"C:\\nodir\\x.txt", FALSE, FALSE, ERROR_PATH_NOT_FOUND, nullptr},
        {"folder source", u"C:\\src", u"C:\\dst\\y", FALSE, FALSE, ERROR_ACCESS_DENIED, nullptr},
        {"folder target", u"C:\\src\\a.txt", u"C:\\dst", FALSE, FALSE, ERROR_ACCESS_DENIED, nullptr},
    };
    for (const auto& c : cases) {
        SetLastError(0);
        EXPECT_EQ(CopyFileW(c.source.c_str(), c.target.c_str(), c.failIfExists), c.ok) << c.name;
        if (!c.ok) {
            EXPECT_EQ(GetLastError(), c.error) << c.name;
        }
        if (c.targetText) {
            EXPECT_EQ(ReadText(c.target), c.targetText) << c.name;
        }
    }
}

TEST_F(CopyMove, CopyKeepsAttributesAndLastWriteTimeAndRespectsSharing) {
    ASSERT_TRUE(SetFileAttributesW(u"C:\\src\\a.txt", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
    struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, HostPath(u"C:\\src\\a.txt").c_str(), old, 0), 0);
    ASSERT_TRUE(CopyFileW(u"C:\\src\\a.txt", u"C:\\dst\\copy.txt", TRUE));
    EXPECT_EQ(GetFileAttributesW(u"C:\\dst\\copy.txt"), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
    WIN32_FILE_ATTRIBUTE_DATA s{}, d{};
    ASSERT_TRUE(GetFileAttributesExW(u"C:\\src\\a.txt", GetFileExInfoStandard, &s));
    ASSERT_TRUE(GetFileAttributesExW(u"C:\\dst\\copy.txt", GetFileExInfoStandard, &d));
    EXPECT_EQ(s.ftLastWriteTime.dwLowDateTime, d.ftLastWriteTime.dwLowDateTime);
    EXPECT_EQ(s.ftLastWriteTime.dwHighDateTime, d.ftLastWriteTime.dwHighDateTime);

    // A source another handle writes to cannot be copied; a target held open cannot be replaced.
    HANDLE writer = CreateFileW(u"C:\\src\\live.log", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(CopyFileW(u"C:\\src\\live.log", u"C:\\dst\\live.log", FALSE));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    CloseHandle(writer);
    ASSERT_TRUE(WriteText(u"C:\\dst\\held.txt", "held"));
    HANDLE reader = CreateFileW(u"C:\\dst\\held.txt", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                                nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(CopyFileW(u"C:\\src\\live.log", u"C:\\dst\\held.txt", FALSE));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    CloseHandle(reader);
    EXPECT_EQ(ReadText(u"C:\\dst\\held.txt"), "held");
}

TEST_F(CopyMove, CopyProgressCanCancel) {
    std::string big(3 << 20, 'x');
    ASSERT_TRUE(WriteText(u"C:\\src\\big.bin", big));
    struct Progress {
        int calls = 0;
        DWORD answerAt2 = PROGRESS_CONTINUE;
    } progress;
    auto routine = [](LARGE_INTEGER total, LARGE_INTEGER done, LARGE_INTEGER, LARGE_INTEGER, DWORD, DWORD, HANDLE,
                      HANDLE, LPVOID data) -> DWORD {
        auto* p = static_cast<Progress*>(data);
        ++p->calls;
        EXPECT_EQ(total.QuadPart, 3 << 20);
        EXPECT_LE(done.QuadPart, total.QuadPart);
        return p->calls == 2 ? p->answerAt2 : PROGRESS_CONTINUE;
    };
    ASSERT_TRUE(CopyFileExW(u"C:\\src\\big.bin", u"C:\\dst\\big.bin", routine, &progress, nullptr, 0));
    EXPECT_EQ(progress.calls, 4);  // the stream start and three chunks of 1 MiB
    EXPECT_EQ(ReadText(u"C:\\dst\\big.bin").size(), big.size());

    progress = Progress{0, PROGRESS_CANCEL};
    EXPECT_FALSE(CopyFileExW(u"C:\\src\\big.bin", u"C:\\dst\\cancelled.bin", routine, &progress, nullptr, 0));
    EXPECT_EQ(GetLastError(), ERROR_REQUEST_ABORTED);
    EXPECT_FALSE(Exists(u"C:\\dst\\cancelled.bin"));
    BOOL cancel = TRUE;
    EXPECT_FALSE(CopyFileExW(u"C:\\src\\big.bin", u"C:\\dst\\cancelled.bin", nullptr, nullptr, &cancel, 0));
    EXPECT_EQ(GetLastError(), ERROR_REQUEST_ABORTED);
    EXPECT_FALSE(Exists(u"C:\\dst\\cancelled.bin"));
}

TEST_F(CopyMove, MoveFileErrorsAndReplacement) {
    ASSERT_TRUE(WriteText(u"C:\\dst\\exists.txt", "old"));
    ASSERT_TRUE(WriteText(u"C:\\dst\\ro.txt", "ro"));
    ASSERT_TRUE(SetFileAttributesW(u"C:\\dst\\ro.txt", FILE_ATTRIBUTE_READONLY));
    ASSERT_TRUE(CreateDirectoryW(u"C:\\dst\\folder", nullptr));
    struct Case {
        const char* name;
        std::u16string source, target;
        DWORD flags;
        BOOL ok;
        DWORD error;
    } cases[] = {
        {"onto an existing file", u"C:\\src\\a.txt", u"C:\\dst\\exists.txt", 0, FALSE, ERROR_ALREADY_EXISTS},
        {"onto a read-only file", u"C:\\src\\a.txt", u"C:\\dst\\ro.txt", MOVEFILE_REPLACE_EXISTING, FALSE,
         ERROR_ACCESS_DENIED},
        {"onto a folder", u"C:\\src\\a.txt", u"C:\\dst\\folder", MOVEFILE_REPLACE_EXISTING, FALSE, ERROR_ACCESS_DENIED},
        {"missing source", u"C:\\src\\none.txt", u"C:\\dst\\x.txt", 0, FALSE, ERROR_FILE_NOT_FOUND},
        {"missing target folder", u"C:\\src\\a.txt", u"C:\\nodir\\x.txt", 0, FALSE, ERROR_PATH_NOT_FOUND},
        {"delayed until reboot", u"C:\\src\\a.txt", u"C:\\dst\\x.txt", MOVEFILE_DELAY_UNTIL_REBOOT, FALSE,
         ERROR_INVALID_PARAMETER},
        {"replacing", u"C:\\src\\a.txt", u"C:\\dst\\exists.txt", MOVEFILE_REPLACE_EXISTING, TRUE, 0},
    };
    for (const auto& c : cases) {
        SetLastError(0);
        EXPECT_EQ(MoveFileExW(c.source.c_str(), c.target.c_str(), c.flags), c.ok) << c.name;
        if (!c.ok) {
            EXPECT_EQ(GetLastError(), c.error) << c.name;
        }
    }
    EXPECT_EQ(ReadText(u"C:\\dst\\exists.txt"), "alpha");
    EXPECT_FALSE(Exists(u"C:\\src\\a.txt"));

    // A change of spelling only renames; a folder moves whole.
    ASSERT_TRUE(MoveFileExW(u"C:\\dst\\exists.txt", u"C:\\dst\\EXISTS.txt", 0));
    EXPECT_TRUE(fs::exists(root_.Path() + "/C/dst/EXISTS.txt"));
    EXPECT_FALSE(fs::exists(root_.Path() + "/C/dst/exists.txt"));
    ASSERT_TRUE(MoveFileW(u"C:\\dst", u"C:\\moved"));
    EXPECT_EQ(ReadText(u"C:\\moved\\EXISTS.TXT"), "alpha");
}

TEST_F(CopyMove, MovesBetweenFileSystemsCopyFilesButNotFolders) {
    // Drive D on another file system when the host has one, else the same one with the
    // cross-device path forced.
    std::string other = "/dev/shm/korvo-files-" + std::to_string(::getpid());
    struct stat a {
    }, b{};
    bool realDevice = fs::create_directories(other) && ::stat(other.c_str(), &a) == 0 &&
                      ::stat(root_.Path().c_str(), &b) == 0 && a.st_dev != b.st_dev;
    if (realDevice) {
        ASSERT_EQ(::symlink(other.c_str(), (root_.Path() + "/D").c_str()), 0);
    } else {
        fs::create_directory(root_.Path() + "/D");
        pal::files::InjectFault(pal::files::FileOp::CrossDevice, u"D:\\", 0);
    }
    ASSERT_TRUE(SetFileAttributesW(u"C:\\src\\a.txt", FILE_ATTRIBUTE_READONLY));

    EXPECT_FALSE(MoveFileExW(u"C:\\src\\a.txt", u"D:\\a.txt", 0));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SAME_DEVICE);
    ASSERT_TRUE(MoveFileExW(u"C:\\src\\a.txt", u"D:\\a.txt", MOVEFILE_COPY_ALLOWED));
    EXPECT_FALSE(Exists(u"C:\\src\\a.txt"));
    EXPECT_EQ(ReadText(u"D:\\a.txt"), "alpha");
    EXPECT_EQ(GetFileAttributesW(u"D:\\a.txt"), FILE_ATTRIBUTE_READONLY);

    EXPECT_FALSE(MoveFileExW(u"C:\\src", u"D:\\src", MOVEFILE_COPY_ALLOWED));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SAME_DEVICE);
    EXPECT_TRUE(Exists(u"C:\\src"));

    // A source held open without delete sharing stays where it is.
    ASSERT_TRUE(WriteText(u"C:\\src\\held.txt", "held"));
    HANDLE h = CreateFileW(u"C:\\src\\held.txt", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_FALSE(MoveFileExW(u"C:\\src\\held.txt", u"D:\\held.txt", MOVEFILE_COPY_ALLOWED));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    CloseHandle(h);
    EXPECT_FALSE(Exists(u"D:\\held.txt"));
    std::error_code ec;
    fs::remove_all(other, ec);
}
