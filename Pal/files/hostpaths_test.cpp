#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "Pal/files/files_test_util.h"
#include "Pal/volumetable/volumetable.h"

using namespace files_test;
namespace fs = std::filesystem;

namespace {

struct CurrentDirectoryGuard {
    WCHAR saved[MAX_PATH];
    CurrentDirectoryGuard() { GetCurrentDirectoryW(MAX_PATH, saved); }
    ~CurrentDirectoryGuard() { SetCurrentDirectoryW(saved); }
};

std::u16string FullPath(const std::u16string& in) {
    WCHAR buf[1024];
    DWORD n = GetFullPathNameW(in.c_str(), 1024, buf, nullptr);
    if (n == 0 || n >= 1024) return u"<error>";
    return std::u16string(buf, n);
}

}  // namespace

TEST(HostPaths, NormalisesPathsAsWin32Does) {
    CurrentDirectoryGuard guard;
    korvo::test::ScopedHostRoot root;
    ASSERT_TRUE(CreateDirectoryW(u"C:\\work", nullptr));
    ASSERT_TRUE(SetCurrentDirectoryW(u"C:\\work"));
    struct Case {
        std::u16string in, out;
    } cases[] = {
        {u"C:\\a\\b", u"C:\\a\\b"},
        {u"c:/a/b", u"C:\\a\\b"},
        {u"C:\\a\\\\b", u"C:\\a\\b"},
        {u"C:\\a\\.\\b", u"C:\\a\\b"},
        {u"C:\\a\\x\\..\\b", u"C:\\a\\b"},
        {u"C:\\..\\..\\b", u"C:\\b"},  // never above the root
        {u"C:\\a\\b.", u"C:\\a\\b"},
        {u"C:\\a\\b. . ", u"C:\\a\\b"},
        {u"C:\\a.\\b", u"C:\\a\\b"},
        {u"C:\\a\\", u"C:\\a\\"},
        {u"rel\\x", u"C:\\work\\rel\\x"},
        {u"..\\x", u"C:\\x"},
        {u"\\x", u"C:\\x"},
        {u"C:x", u"C:\\work\\x"},
        {u"D:x", u"D:\\x"},
        {u"\\\\srv\\share\\a\\..\\b", u"\\\\srv\\share\\b"},
        {u"//srv/share/a", u"\\\\srv\\share\\a"},
        {u"\\\\.\\C:\\a\\..\\b", u"C:\\b"},
        {u"\\\\?\\C:\\a\\..\\b", u"\\\\?\\C:\\a\\..\\b"},  // taken verbatim
    };
    for (const auto& c : cases) EXPECT_EQ(Utf8(FullPath(c.in)), Utf8(c.out)) << Utf8(c.in);
}

TEST(HostPaths, RefusesInvalidPathsWithTheirWindowsCodes) {
    korvo::test::ScopedHostRoot root;
    ASSERT_TRUE(WriteText(u"C:\\file.txt", "x"));
    std::u16string longName(256, u'n');
    std::u16string longPath = u"C:\\" + std::u16string(100, u'a') + u"\\" + std::u16string(100, u'b') + u"\\" +
                              std::u16string(60, u'c');
    struct Case {
        std::u16string path;
        DWORD error;
    } cases[] = {
        {u"", ERROR_PATH_NOT_FOUND},
        {u"C:\\missing", ERROR_FILE_NOT_FOUND},
        {u"C:\\missing\\x", ERROR_PATH_NOT_FOUND},
        {u"C:\\file.txt\\x", ERROR_PATH_NOT_FOUND},
        {u"Q:\\x", ERROR_PATH_NOT_FOUND},  // no such drive
        {u"C:\\a<b", ERROR_INVALID_NAME},
        {u"C:\\a|b", ERROR_INVALID_NAME},
        {u"C:\\a\"b", ERROR_INVALID_NAME},
        {u"C:\\a*", ERROR_INVALID_NAME},
        {u"C:\\a?", ERROR_INVALID_NAME},
        {u"C:\\a:stream", ERROR_INVALID_NAME},
        {u"C:\\a\x01", ERROR_INVALID_NAME},
        {u"C:\\" + longName, ERROR_FILENAME_EXCED_RANGE},
        {longPath, ERROR_FILENAME_EXCED_RANGE},
        {u"\\\\?\\C:\\..\\x", ERROR_INVALID_NAME},
        {u"\\\\?\\C:\\a\\.\\x", ERROR_INVALID_NAME},
        {u"\\\\?\\C:\\a\\\\x", ERROR_INVALID_NAME},
        {u"\\\\?\\C:\\a/x", ERROR_INVALID_NAME},
        {u"\\\\srv", ERROR_BAD_PATHNAME},
        {u"\\\\nosuchserver\\share\\x", ERROR_BAD_NETPATH},
    };
    for (const auto& c : cases) {
        SetLastError(0);
        EXPECT_EQ(GetFileAttributesW(c.path.c_str()), INVALID_FILE_ATTRIBUTES) << Utf8(c.path);
        EXPECT_EQ(GetLastError(), c.error) << Utf8(c.path);
    }
}

TEST(HostPaths, LongPathsNeedTheVerbatimPrefix) {
    korvo::test::ScopedHostRoot root;
    std::u16string a(120, u'a'), b(120, u'b'), c(120, u'c');
    ASSERT_TRUE(CreateDirectoryW((u"C:\\" + a).c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW((u"C:\\" + a + u"\\" + b).c_str(), nullptr));
    std::u16string plain = u"C:\\" + a + u"\\" + b + u"\\" + c;
    EXPECT_FALSE(WriteText(plain, "x"));
    EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
    EXPECT_TRUE(WriteText(u"\\\\?\\" + plain, "long"));
    EXPECT_EQ(ReadText(u"\\\\?\\" + plain), "long");
}

TEST(HostPaths, DrivesLiveInTheHostRootAndDriveCHasTheSystemFolders) {
    korvo::test::ScopedHostRoot root;
    ASSERT_TRUE(WriteText(u"C:\\hello.txt", "hi"));
    std::ifstream in(root.Path() + "/C/hello.txt");
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "hi");
    for (const char16_t* folder : {u"C:\\Windows\\Temp", u"C:\\ProgramData", u"C:\\Program Files",
                                   u"C:\\Program Files (x86)", u"C:\\Windows\\System32"}) {
        DWORD attrs = GetFileAttributesW(folder);
        EXPECT_NE(attrs, INVALID_FILE_ATTRIBUTES) << Utf8(folder);
        EXPECT_TRUE(attrs & FILE_ATTRIBUTE_DIRECTORY) << Utf8(folder);
    }
    // The WMI utility library is a link to the simulated host's module.
    const DWORD wmiutils = GetFileAttributesW(u"C:\\Windows\\system32\\wbem\\wmiutils.dll");
    ASSERT_NE(wmiutils, INVALID_FILE_ATTRIBUTES);
    EXPECT_TRUE(wmiutils & FILE_ATTRIBUTE_REPARSE_POINT);
    EXPECT_TRUE(fs::is_regular_file(root.Path() + "/C/Windows/System32/wbem/wmiutils.dll"));
    // Another drive exists once its folder does.
    EXPECT_FALSE(CreateDirectoryW(u"D:\\x", nullptr));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    fs::create_directory(root.Path() + "/D");
    EXPECT_TRUE(CreateDirectoryW(u"d:\\x", nullptr));
    EXPECT_TRUE(fs::is_directory(root.Path() + "/D/x"));
}

TEST(HostPaths, NamesAreFoundWithoutRegardToCaseAndKeepTheirSpelling) {
    korvo::test::ScopedHostRoot root;
    ASSERT_TRUE(CreateDirectoryW(u"C:\\Data", nullptr));
    ASSERT_TRUE(WriteText(u"C:\\Data\\Report.TXT", "one"));
    EXPECT_EQ(ReadText(u"c:\\DATA\\report.txt"), "one");
    EXPECT_EQ(HostPath(u"C:\\dAtA\\rEpOrT.tXt"), root.Path() + "/C/Data/Report.TXT");
    // Writing through another spelling changes the existing file, not a second one.
    ASSERT_TRUE(WriteText(u"C:\\DATA\\REPORT.txt", "two"));
    EXPECT_EQ(fs::directory_iterator(root.Path() + "/C/Data")->path().filename(), "Report.TXT");
    EXPECT_EQ(ReadText(u"C:\\Data\\Report.TXT"), "two");
    // New names keep the spelling they are given.
    ASSERT_TRUE(WriteText(u"C:\\data\\NewFile.Log", "x"));
    EXPECT_TRUE(fs::exists(root.Path() + "/C/Data/NewFile.Log"));
    // Letters beyond ASCII fold too.
    ASSERT_TRUE(WriteText(u"C:\\Data\\\u00C9t\u00E9 \u0416\u0443\u043A.txt", "accents"));
    EXPECT_EQ(ReadText(u"C:\\DATA\\\u00E9T\u00C9 \u0436\u0423\u041A.TXT"), "accents");
    EXPECT_EQ(pal::files::FoldCase(u'\u03C2'), u'\u03A3');
}

TEST(HostPaths, ShareTableAndAdministrativeShares) {
    korvo::test::ScopedHostRoot root;
    fs::create_directories(root.Path() + "/unc/FileSrv/Backups");
    ASSERT_TRUE(WriteText(u"\\\\filesrv\\backups\\a.bin", "net"));
    EXPECT_TRUE(fs::exists(root.Path() + "/unc/FileSrv/Backups/a.bin"));
    EXPECT_EQ(ReadText(u"\\\\?\\UNC\\FILESRV\\BACKUPS\\a.bin"), "net");
    EXPECT_EQ(GetFileAttributesW(u"\\\\filesrv\\missing\\a.bin"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_BAD_NET_NAME);
    EXPECT_EQ(GetFileAttributesW(u"\\\\other\\backups\\a.bin"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_BAD_NETPATH);
    DWORD rootAttrs = GetFileAttributesW(u"\\\\filesrv\\backups");
    EXPECT_TRUE(rootAttrs != INVALID_FILE_ATTRIBUTES && (rootAttrs & FILE_ATTRIBUTE_DIRECTORY));

    ASSERT_TRUE(WriteText(u"C:\\local.txt", "drive c"));
    EXPECT_EQ(ReadText(u"\\\\localhost\\c$\\local.txt"), "drive c");
    EXPECT_NE(GetFileAttributesW(u"\\\\127.0.0.1\\ADMIN$\\Temp"), INVALID_FILE_ATTRIBUTES);

    std::u16string seenServer, seenShare;
    pal::files::SetShareAccessHook([&](std::u16string_view server, std::u16string_view share) -> DWORD {
        seenServer = server;
        seenShare = share;
        return server == u"filesrv" ? ERROR_LOGON_FAILURE : ERROR_SUCCESS;
    });
    EXPECT_EQ(GetFileAttributesW(u"\\\\filesrv\\Backups\\a.bin"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_LOGON_FAILURE);
    EXPECT_EQ(Utf8(seenServer), "filesrv");
    EXPECT_EQ(Utf8(seenShare), "Backups");
    EXPECT_EQ(ReadText(u"\\\\FILESRV\\Backups\\a.bin"), "net");
    pal::files::SetShareAccessHook(nullptr);
}

TEST(HostPaths, WindowsPathOfHostPathIsTheInverseMapping) {
    korvo::test::ScopedHostRoot root;
    fs::create_directories(root.Path() + "/unc/srv/share");
    struct Case {
        std::string host;
        std::u16string windows;
    } cases[] = {
        {root.Path() + "/C/Windows/Temp/x.log", u"C:\\Windows\\Temp\\x.log"},
        {root.Path() + "/C", u"C:\\"},
        {root.Path() + "/unc/srv/share/dir/f", u"\\\\srv\\share\\dir\\f"},
        {root.Path() + "/run/objects", u""},
        {"/etc/passwd", u""},
    };
    for (const auto& c : cases) EXPECT_EQ(Utf8(pal::files::WindowsPathOfHostPath(c.host)), Utf8(c.windows)) << c.host;
}

TEST(HostPaths, CurrentDirectoryAndPathQueries) {
    CurrentDirectoryGuard guard;
    korvo::test::ScopedHostRoot root;
    ASSERT_TRUE(CreateDirectoryW(u"C:\\Work", nullptr));
    ASSERT_TRUE(SetCurrentDirectoryW(u"c:\\work\\"));
    WCHAR buf[MAX_PATH];
    ASSERT_EQ(GetCurrentDirectoryW(MAX_PATH, buf), 7u);
    EXPECT_EQ(Utf8(buf), "C:\\work");
    EXPECT_EQ(GetCurrentDirectoryW(3, buf), 8u);  // too small: the size needed
    EXPECT_FALSE(SetCurrentDirectoryW(u"C:\\nope"));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    ASSERT_TRUE(WriteText(u"rel.txt", "relative"));
    EXPECT_EQ(ReadText(u"C:\\Work\\rel.txt"), "relative");

    LPWSTR filePart = nullptr;
    ASSERT_EQ(GetFullPathNameW(u"C:\\a\\b.txt", MAX_PATH, buf, &filePart), 10u);
    EXPECT_EQ(Utf8(filePart), "b.txt");
    EXPECT_EQ(GetFullPathNameW(u"C:\\a\\b.txt", 4, buf, nullptr), 11u);

    EXPECT_EQ(GetLongPathNameW(u"C:\\WORK\\REL.TXT", buf, MAX_PATH), 15u);
    EXPECT_EQ(Utf8(buf), "C:\\WORK\\REL.TXT");
    EXPECT_EQ(GetLongPathNameW(u"C:\\work\\none.txt", buf, MAX_PATH), 0u);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    struct Volume {
        std::u16string path, root;
    } volumes[] = {
        {u"C:\\Work\\rel.txt", u"C:\\"},
        {u"d:\\x", u"D:\\"},
        {u"\\\\srv\\share\\a\\b", u"\\\\srv\\share\\"},
    };
    for (const auto& v : volumes) {
        ASSERT_TRUE(GetVolumePathNameW(v.path.c_str(), buf, MAX_PATH)) << Utf8(v.path);
        EXPECT_EQ(Utf8(buf), Utf8(v.root));
    }
}

TEST(HostPaths, VolumePathsStopAtTheMountFoldersOfTheVolumeTableThatAreThere) {
    korvo::test::ScopedHostRoot root;
    ASSERT_TRUE(CreateDirectoryW(u"C:\\Mounts", nullptr));
    ASSERT_TRUE(CreateDirectoryW(u"C:\\Mounts\\Data", nullptr));
    ASSERT_TRUE(CreateDirectoryW(u"C:\\Mounts\\Data\\Inner", nullptr));
    pal::volumetable::Volume data;
    data.guid = u"{c0a1b2c3-0000-4000-8000-000000000005}";
    data.mountPaths = {u"E:\\", u"C:\\Mounts\\Data\\"};
    pal::volumetable::Volume inner;
    inner.guid = u"{c0a1b2c3-0000-4000-8000-000000000006}";
    inner.mountPaths = {u"C:\\Mounts\\Data\\Inner\\", u"C:\\Mounts\\Gone\\"};
    ASSERT_EQ(pal::volumetable::Update([&](pal::volumetable::Table& t) {
                  EXPECT_EQ(t.Put(data), "");
                  EXPECT_EQ(t.Put(inner), "");
              }),
              "");
    const struct {
        std::u16string path, root;
    } cases[] = {
        {u"C:\\Mounts\\Data\\VMs\\a.vhdx", u"C:\\Mounts\\Data\\"},
        {u"c:\\mounts\\DATA\\x", u"C:\\mounts\\DATA\\"},  // the caller's spelling
        {u"C:\\Mounts\\Data", u"C:\\Mounts\\Data\\"},
        {u"C:/Mounts/Data/Inner/b", u"C:\\Mounts\\Data\\Inner\\"},  // the deepest
        {u"\\\\?\\C:\\Mounts\\Data\\a", u"\\\\?\\C:\\Mounts\\Data\\"},
        {u"C:\\Mounts\\DataX\\a", u"C:\\"},
        {u"C:\\Mounts\\Gone\\a", u"C:\\"},  // in the table, not there
        {u"C:\\Mounts\\x", u"C:\\"},
        {u"E:\\x", u"E:\\"},
    };
    WCHAR buf[MAX_PATH];
    for (const auto& c : cases) {
        SCOPED_TRACE(Utf8(c.path));
        ASSERT_TRUE(GetVolumePathNameW(c.path.c_str(), buf, MAX_PATH));
        EXPECT_EQ(Utf8(buf), Utf8(c.root));
    }
    EXPECT_FALSE(GetVolumePathNameW(u"C:\\Mounts\\Data\\a", buf, 15));
    EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
    ASSERT_TRUE(GetVolumePathNameW(u"C:\\Mounts\\Data\\a", buf, 16));
    EXPECT_EQ(pal::files::HostDrives(), 1u << 2) << "E: has no folder";
}
