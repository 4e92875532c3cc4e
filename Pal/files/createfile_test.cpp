#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "Pal/files/files_test_util.h"
#include "Pal/hostroot/hostroot.h"

using namespace files_test;
namespace fs = std::filesystem;

namespace {

struct Disposition {
    const char* name;
    bool exists;
    DWORD access;
    DWORD disposition;
    bool opens;
    DWORD lastError;
    const char* contentAfter;  // null: no file afterwards
};

constexpr DWORD RW = GENERIC_READ | GENERIC_WRITE;

}  // namespace

class CreateFile : public FilesTest {};

TEST_F(CreateFile, DispositionsAndTheirLastErrors) {
    const Disposition cases[] = {
        {"create new, exists", true, RW, CREATE_NEW, false, ERROR_FILE_EXISTS, "old"},
        {"create new, missing", false, RW, CREATE_NEW, true, ERROR_SUCCESS, ""},
        {"create always, exists", true, RW, CREATE_ALWAYS, true, ERROR_ALREADY_EXISTS, ""},
        {"create always, missing", false, RW, CREATE_ALWAYS, true, ERROR_SUCCESS, ""},
        {"open existing, exists", true, GENERIC_READ, OPEN_EXISTING, true, ERROR_SUCCESS, "old"},
        {"open existing, missing", false, GENERIC_READ, OPEN_EXISTING, false, ERROR_FILE_NOT_FOUND, nullptr},
        {"open always, exists", true, RW, OPEN_ALWAYS, true, ERROR_ALREADY_EXISTS, "old"},
        {"open always, missing", false, RW, OPEN_ALWAYS, true, ERROR_SUCCESS, ""},
        {"truncate existing, exists", true, RW, TRUNCATE_EXISTING, true, ERROR_SUCCESS, ""},
        {"truncate existing, missing", false, RW, TRUNCATE_EXISTING, false, ERROR_FILE_NOT_FOUND, nullptr},
        {"truncate without write access", true, GENERIC_READ, TRUNCATE_EXISTING, false, ERROR_INVALID_PARAMETER, "old"},
        {"no disposition", true, RW, 0, false, ERROR_INVALID_PARAMETER, "old"},
        {"unknown disposition", true, RW, 6, false, ERROR_INVALID_PARAMETER, "old"},
    };
    for (const auto& c : cases) {
        const std::u16string path = u"C:\\disposition.txt";
        DeleteFileW(path.c_str());
        if (c.exists) {
            ASSERT_TRUE(WriteText(path, "old"));
        }
        SetLastError(12345);
        HANDLE h = CreateFileW(path.c_str(), c.access, 0, nullptr, c.disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
        DWORD error = GetLastError();
        EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opens) << c.name;
        EXPECT_EQ(error, c.lastError) << c.name;
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        if (c.contentAfter) {
            EXPECT_EQ(ReadText(path), c.contentAfter) << c.name;
        } else {
            EXPECT_FALSE(Exists(path)) << c.name;
        }
    }
}

TEST_F(CreateFile, ShareModesDecideWhetherASecondOpenIsAllowed) {
    constexpr DWORD R = FILE_SHARE_READ, W = FILE_SHARE_WRITE, D = FILE_SHARE_DELETE;
    struct Case {
        const char* name;
        DWORD firstAccess, firstShare, secondAccess, secondShare;
        bool secondOpens;
    } cases[] = {
        {"two readers sharing read", GENERIC_READ, R, GENERIC_READ, R, true},
        {"writer after a reader that does not share write", GENERIC_READ, R, GENERIC_WRITE, R | W, false},
        {"reader after a writer that shares read", GENERIC_WRITE, R, GENERIC_READ, R | W, true},
        {"reader that does not share write after a writer", GENERIC_WRITE, R, GENERIC_READ, R, false},
        {"two writers sharing write", GENERIC_WRITE, R | W, GENERIC_WRITE, R | W, true},
        {"anything after an exclusive open", GENERIC_WRITE, 0, GENERIC_READ, R | W | D, false},
        {"delete access without delete sharing", GENERIC_READ, R | W, DELETE, R | W | D, false},
        {"delete access with delete sharing", GENERIC_READ, R | W | D, DELETE, R | W | D, true},
        {"attribute opens take no part", FILE_READ_ATTRIBUTES, 0, GENERIC_WRITE, 0, true},
        {"attribute open after an exclusive one", GENERIC_WRITE, 0, FILE_READ_ATTRIBUTES | SYNCHRONIZE, R | W, true},
    };
    const std::u16string path = u"C:\\shared.dat";
    ASSERT_TRUE(WriteText(path, "data"));
    for (const auto& c : cases) {
        HANDLE first = CreateFileW(path.c_str(), c.firstAccess, c.firstShare, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(first, INVALID_HANDLE_VALUE) << c.name;
        HANDLE second = CreateFileW(path.c_str(), c.secondAccess, c.secondShare, nullptr, OPEN_EXISTING, 0, nullptr);
        DWORD error = GetLastError();
        EXPECT_EQ(second != INVALID_HANDLE_VALUE, c.secondOpens) << c.name;
        if (!c.secondOpens) {
            EXPECT_EQ(error, ERROR_SHARING_VIOLATION) << c.name;
        }
        if (second != INVALID_HANDLE_VALUE) CloseHandle(second);
        CloseHandle(first);
        // Once the first handle is closed, its share mode no longer counts.
        second = CreateFileW(path.c_str(), c.secondAccess, c.secondShare, nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_NE(second, INVALID_HANDLE_VALUE) << c.name;
        CloseHandle(second);
    }
}

// Holds a file open with the given access and share mode until told to let go.
KORVO_TEST_CHILD(files_hold_open) {
    std::u16string path(args[0].begin(), args[0].end());
    DWORD access = static_cast<DWORD>(std::stoul(args[1]));
    DWORD share = static_cast<DWORD>(std::stoul(args[2]));
    HANDLE h = CreateFileW(path.c_str(), access, share, nullptr, OPEN_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 2;
    std::string marker = args[3];
    { std::ofstream(marker + ".ready") << "1"; }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(marker + ".release") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    CloseHandle(h);
    return 0;
}

namespace {

bool WaitForFile(const std::string& path) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(path)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace

TEST_F(CreateFile, ShareModesHoldBetweenProcessesAndDieWithTheHolder) {
    const std::u16string path = u"C:\\Logs\\service.log";
    ASSERT_TRUE(CreateDirectoryW(u"C:\\Logs", nullptr));
    ASSERT_TRUE(WriteText(path, "line\n"));
    const std::string marker = root_.Path() + "/holder";
    korvo::test::ChildProcess holder("files_hold_open", {"C:\\Logs\\service.log", std::to_string(GENERIC_WRITE),
                                                         std::to_string(FILE_SHARE_READ), marker});
    ASSERT_TRUE(WaitForFile(marker + ".ready"));

    HANDLE reader = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                0, nullptr);
    EXPECT_NE(reader, INVALID_HANDLE_VALUE);
    CloseHandle(reader);
    HANDLE writer = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                0, nullptr);
    EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_FALSE(DeleteFileW(path.c_str()));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_FALSE(MoveFileExW(path.c_str(), u"C:\\Logs\\old.log", 0));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);

    // A holder that dies leaves nothing behind.
    holder.Kill();
    holder.Wait();
    writer = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(writer, INVALID_HANDLE_VALUE);
    CloseHandle(writer);
    EXPECT_TRUE(DeleteFileW(path.c_str()));
}

TEST_F(CreateFile, ReadOnlyFilesRefuseWritingAndDeletion) {
    const std::u16string path = u"C:\\ro.txt";
    ASSERT_TRUE(WriteText(path, "keep"));
    ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(GetFileAttributesW(path.c_str()), FILE_ATTRIBUTE_READONLY);
    struct Case {
        DWORD access, disposition;
    } refused[] = {
        {GENERIC_WRITE, OPEN_EXISTING}, {GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS}, {GENERIC_WRITE, CREATE_ALWAYS}};
    for (const auto& c : refused) {
        EXPECT_EQ(CreateFileW(path.c_str(), c.access, 0, nullptr, c.disposition, 0, nullptr), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    }
    EXPECT_EQ(ReadText(path), "keep");
    EXPECT_FALSE(DeleteFileW(path.c_str()));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(GetFileAttributesW(path.c_str()), FILE_ATTRIBUTE_NORMAL);
    EXPECT_TRUE(DeleteFileW(path.c_str()));

    // A file created read-only can still be written through the handle that created it.
    HANDLE h = CreateFileW(u"C:\\new-ro.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_READONLY, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(h, "abc", 3, &written, nullptr));
    CloseHandle(h);
    EXPECT_EQ(GetFileAttributesW(u"C:\\new-ro.txt"), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE);
    EXPECT_EQ(ReadText(u"C:\\new-ro.txt"), "abc");
}

TEST_F(CreateFile, ReadingWritingPositionAndSize) {
    HANDLE h = CreateFileW(u"C:\\io.bin", GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, "hello world", 11, &n, nullptr));
    EXPECT_EQ(n, 11u);
    LARGE_INTEGER size{};
    ASSERT_TRUE(GetFileSizeEx(h, &size));
    EXPECT_EQ(size.QuadPart, 11);

    SetLastError(77);
    EXPECT_EQ(SetFilePointer(h, 6, nullptr, FILE_BEGIN), 6u);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);  // callers tell success from INVALID_SET_FILE_POINTER this way
    char buf[32] = {};
    ASSERT_TRUE(ReadFile(h, buf, sizeof(buf), &n, nullptr));
    EXPECT_EQ(std::string(buf, n), "world");
    ASSERT_TRUE(ReadFile(h, buf, sizeof(buf), &n, nullptr));
    EXPECT_EQ(n, 0u);  // the end of a synchronous file reads as zero bytes

    LARGE_INTEGER distance{}, pos{};
    distance.QuadPart = -3;
    ASSERT_TRUE(SetFilePointerEx(h, distance, &pos, FILE_END));
    EXPECT_EQ(pos.QuadPart, 8);
    distance.QuadPart = -100;
    EXPECT_FALSE(SetFilePointerEx(h, distance, &pos, FILE_CURRENT));
    EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
    EXPECT_FALSE(SetFilePointerEx(h, distance, &pos, 7));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    ASSERT_EQ(SetFilePointer(h, 5, nullptr, FILE_BEGIN), 5u);
    ASSERT_TRUE(SetEndOfFile(h));
    ASSERT_TRUE(GetFileSizeEx(h, &size));
    EXPECT_EQ(size.QuadPart, 5);
    EXPECT_TRUE(FlushFileBuffers(h));
    CloseHandle(h);
    EXPECT_EQ(ReadText(u"C:\\io.bin"), "hello");

    // Each handle may do only what its access allows.
    HANDLE ro = CreateFileW(u"C:\\io.bin", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                            nullptr);
    HANDLE wo = CreateFileW(u"C:\\io.bin", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                            nullptr);
    ASSERT_NE(ro, INVALID_HANDLE_VALUE);
    ASSERT_NE(wo, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(WriteFile(ro, "x", 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(SetEndOfFile(ro));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(FlushFileBuffers(ro));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(ReadFile(wo, buf, 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseHandle(ro);
    CloseHandle(wo);
    EXPECT_FALSE(ReadFile(ro, buf, 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(CloseHandle(ro));
}

TEST_F(CreateFile, OverlappedIoCompletesThroughTheRecord) {
    HANDLE h = CreateFileW(u"C:\\async.bin", GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    auto write = [&](ULONGLONG offset, const std::string& text) {
        OVERLAPPED ov{};
        ov.Offset = static_cast<DWORD>(offset);
        ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
        BOOL ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), nullptr, &ov);
        EXPECT_TRUE(ok || GetLastError() == ERROR_IO_PENDING);
        DWORD n = 0;
        EXPECT_TRUE(GetOverlappedResult(h, &ov, &n, TRUE));
        return n;
    };
    EXPECT_EQ(write(0, "0123456789"), 10u);
    EXPECT_EQ(write(10, "abcdefghij"), 10u);

    char buf[16] = {};
    OVERLAPPED ov{};
    ov.Offset = 5;
    BOOL ok = ReadFile(h, buf, 10, nullptr, &ov);
    EXPECT_TRUE(ok || GetLastError() == ERROR_IO_PENDING);
    DWORD n = 0;
    ASSERT_TRUE(GetOverlappedResult(h, &ov, &n, TRUE));
    EXPECT_EQ(std::string(buf, n), "56789abcde");

    // At the end the read is started and then fails with ERROR_HANDLE_EOF.
    OVERLAPPED end{};
    end.Offset = 20;
    ok = ReadFile(h, buf, 10, nullptr, &end);
    EXPECT_TRUE(ok || GetLastError() == ERROR_IO_PENDING);
    EXPECT_FALSE(GetOverlappedResult(h, &end, &n, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_HANDLE_EOF);

    // An overlapped handle needs the record.
    EXPECT_FALSE(ReadFile(h, buf, 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(CancelIo(h));
    CloseHandle(h);
}

TEST_F(CreateFile, FoldersLinksAndDeleteOnClose) {
    ASSERT_TRUE(CreateDirectoryW(u"C:\\dir", nullptr));
    EXPECT_EQ(CreateFileW(u"C:\\dir", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    HANDLE dir = CreateFileW(u"C:\\dir", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(dir, INVALID_HANDLE_VALUE);
    BY_HANDLE_FILE_INFORMATION info{};
    ASSERT_TRUE(GetFileInformationByHandle(dir, &info));
    EXPECT_TRUE(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    // Without delete sharing the open folder cannot be removed.
    EXPECT_FALSE(RemoveDirectoryW(u"C:\\dir"));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    CloseHandle(dir);

    // Opening a link reaches its target unless the link itself is asked for.
    ASSERT_TRUE(WriteText(u"C:\\dir\\target.txt", "target"));
    ASSERT_EQ(::symlink(HostPath(u"C:\\dir\\target.txt").c_str(), (root_.Path() + "/C/link.txt").c_str()), 0);
    EXPECT_EQ(ReadText(u"C:\\link.txt"), "target");
    HANDLE link = CreateFileW(u"C:\\link.txt", 0, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    ASSERT_NE(link, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(GetFileInformationByHandle(link, &info));
    EXPECT_TRUE(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
    CloseHandle(link);

    HANDLE a = CreateFileW(u"C:\\dir\\target.txt", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    HANDLE b = CreateFileW(u"C:\\DIR\\TARGET.TXT", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    BY_HANDLE_FILE_INFORMATION ia{}, ib{};
    ASSERT_TRUE(GetFileInformationByHandle(a, &ia));
    ASSERT_TRUE(GetFileInformationByHandle(b, &ib));
    EXPECT_EQ(ia.nFileIndexLow, ib.nFileIndexLow);
    EXPECT_EQ(ia.nFileSizeLow, 6u);
    CloseHandle(a);
    CloseHandle(b);

    HANDLE temp = CreateFileW(u"C:\\scratch.tmp", GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                              FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    ASSERT_NE(temp, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(Exists(u"C:\\scratch.tmp"));
    CloseHandle(temp);
    EXPECT_FALSE(Exists(u"C:\\scratch.tmp"));
}

TEST_F(CreateFile, FinalPathsFollowLinksToTheDriveOrShareThatHoldsTheObject) {
    ASSERT_TRUE(CreateDirectoryW(u"C:\\dir", nullptr));
    ASSERT_TRUE(WriteText(u"C:\\dir\\Target.txt", "target"));
    ASSERT_EQ(::symlink(HostPath(u"C:\\dir\\Target.txt").c_str(), (root_.Path() + "/C/link.txt").c_str()), 0);
    fs::create_directories(pal::hostroot::Drive('D'));
    ASSERT_EQ(::symlink(HostPath(u"C:\\dir").c_str(), (pal::hostroot::Drive('D') + "/vms").c_str()), 0);
    // A drive whose folder is a link to a folder elsewhere.
    fs::create_directories(root_.Path() + "/elsewhere/x");
    ASSERT_EQ(::symlink((root_.Path() + "/elsewhere").c_str(), pal::hostroot::Drive('E').c_str()), 0);
    fs::create_directories(pal::files::ShareTableDir() + "/fs1/vms/vm1");
    auto final = [](const std::u16string& path) {
        HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (h == INVALID_HANDLE_VALUE) return "<open failed " + std::to_string(GetLastError()) + ">";
        WCHAR buffer[MAX_PATH];
        const DWORD n = GetFinalPathNameByHandleW(h, buffer, MAX_PATH, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        CloseHandle(h);
        return n == 0 || n >= MAX_PATH ? "<failed " + std::to_string(GetLastError()) + ">"
                                       : Utf8(std::u16string_view(buffer, n));
    };
    const struct {
        std::u16string path;
        std::string final;
    } cases[] = {
        {u"c:\\DIR\\target.TXT", "\\\\?\\C:\\dir\\Target.txt"},  // the names as kept
        {u"C:\\link.txt", "\\\\?\\C:\\dir\\Target.txt"},
        {u"D:\\vms\\Target.txt", "\\\\?\\C:\\dir\\Target.txt"},
        {u"D:\\vms", "\\\\?\\C:\\dir"},
        {u"D:\\", "\\\\?\\D:\\"},
        {u"E:\\x", "\\\\?\\E:\\x"},
        {u"\\\\fs1\\VMS\\vm1", "\\\\?\\UNC\\fs1\\vms\\vm1"},
    };
    for (const auto& c : cases) EXPECT_EQ(final(c.path), c.final) << Utf8(c.path);

    HANDLE h = CreateFileW(u"C:\\dir\\Target.txt", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    WCHAR small[4];
    EXPECT_EQ(GetFinalPathNameByHandleW(h, small, 4, 0), 22u);  // the size needed, with the terminating zero
    EXPECT_EQ(GetFinalPathNameByHandleW(h, small, 4, 0x1 /* VOLUME_NAME_GUID */), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    CloseHandle(h);
    EXPECT_EQ(GetFinalPathNameByHandleW(nullptr, small, 4, 0), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(CreateFile, InjectedFaultsHitOnlyTheirPaths) {
    ASSERT_TRUE(WriteText(u"C:\\a.txt", "a"));
    ASSERT_TRUE(WriteText(u"C:\\b.txt", "b"));
    pal::files::InjectFault(pal::files::FileOp::Open, u"A.TXT", ERROR_ACCESS_DENIED, 1);
    EXPECT_EQ(ReadText(u"C:\\b.txt"), "b");
    EXPECT_EQ(ReadText(u"C:\\a.txt"), "<open failed 5>");
    EXPECT_EQ(ReadText(u"C:\\a.txt"), "a");  // the fault was for one call
}

namespace {

TEST(RemoteProtocol, HandlesOnASharedAnswerTheSharesProtocol) {
    korvo::test::ScopedHostRoot root;
    std::filesystem::create_directories(pal::files::ShareTableDir() + "/fs1/vms/vm1");
    std::filesystem::create_directories(pal::hostroot::Drive('C'));
    auto query = [](const std::u16string& path, FILE_REMOTE_PROTOCOL_INFO& info, DWORD size = sizeof(info)) -> DWORD {
        HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (h == INVALID_HANDLE_VALUE) return GetLastError();
        SetLastError(0);
        const BOOL ok = GetFileInformationByHandleEx(h, FileRemoteProtocolInfo, &info, size);
        const DWORD error = ok ? 0 : GetLastError();
        CloseHandle(h);
        return error;
    };

    FILE_REMOTE_PROTOCOL_INFO info{};
    ASSERT_EQ(query(u"\\\\FS1\\vms\\vm1", info), 0u);
    EXPECT_EQ(info.StructureVersion, 2);
    EXPECT_EQ(info.StructureSize, 116);
    EXPECT_EQ(info.Protocol, WNNC_NET_SMB);
    EXPECT_EQ(info.ProtocolMajorVersion, 3);
    EXPECT_EQ(info.ProtocolMinorVersion, 1);
    EXPECT_EQ(info.ProtocolRevision, 1);

    ASSERT_EQ(
        pal::files::SetShareProtocol(u"fs1", u"VMS", {.provider = WNNC_NET_SMB, .major = 2, .minor = 1, .revision = 0}),
        0u);
    ASSERT_EQ(query(u"\\\\fs1\\vms", info), 0u);
    EXPECT_EQ(info.ProtocolMajorVersion, 2);
    EXPECT_EQ(info.ProtocolMinorVersion, 1);
    EXPECT_EQ(pal::files::SetShareProtocol(u"fs1", u"none", {}), static_cast<DWORD>(ERROR_BAD_NET_NAME));

    EXPECT_EQ(query(u"\\\\fs1\\vms", info, 100), static_cast<DWORD>(ERROR_BAD_LENGTH));
    EXPECT_EQ(query(u"C:\\", info), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << "a local folder has no protocol";
}

}  // namespace
