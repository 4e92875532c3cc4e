#include "Basekit/win/paths/paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/unicode.h"
#include "Pal/hostroot/hostroot.h"
#include "Pal/volumetable/volumetable.h"
#include "tests/support/test_support.h"

namespace {

using win::fs::AddExtension;
using win::fs::AddLongPathPrefix;
using win::fs::AppendPath;
using win::fs::CombinePath;
using win::fs::CombinePathW;
using win::fs::IsNetworkPath;
using win::fs::IsPathInside;
using win::fs::IsShareRoot;
using win::fs::JoinPathW;
using win::fs::SplitPath;
using win::fs::SplitPathComponents;
using win::fs::SplitPathW;
using win::fs::ToLongPath;

std::string U8(const std::u16string& s) { return util::WideToUtf8(s); }

TEST(Paths, SplitTakesTheLaterOfBothSeparators) {
    struct Case {
        std::u16string path, folder, name;
    } cases[] = {
        {u"C:\\dir\\file.txt", u"C:\\dir", u"file.txt"},
        {u"C:/dir\\sub/x", u"C:/dir\\sub", u"x"},
        {u"C:/dir/sub\\x", u"C:/dir/sub", u"x"},
        {u"file", u"", u"file"},
        {u"C:\\", u"C:", u""},
        {u"\\a", u"", u"a"},
        {u"", u"", u""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(U8(c.path));
        auto [folder, name] = SplitPathW(c.path);
        EXPECT_EQ(folder, c.folder);
        EXPECT_EQ(name, c.name);
        EXPECT_EQ(win::fs::GetParentFolder(c.path), c.folder);
        EXPECT_EQ(win::fs::GetFileName(c.path), c.name);
        // The narrow form follows the same rule.
        auto [f8, n8] = SplitPath(U8(c.path));
        EXPECT_EQ(f8, U8(c.folder));
        EXPECT_EQ(n8, U8(c.name));
    }
}

TEST(Paths, AppendPathDropsOnlyOneTrailingSeparatorPerPart) {
    struct Case {
        std::u16string a, b, result;
    } cases[] = {
        {u"C:\\dir\\", u"sub\\", u"C:\\dir\\sub"},
        {u"C:\\dir\\\\", u"x", u"C:\\dir\\\\x"},
        {u"", u"x\\", u"x"},
        {u"C:\\dir", u"", u"C:\\dir"},
        {u"C:\\dir", u"\\", u"C:\\dir"},
        {u"C:\\dir/", u"\\x", u"C:\\dir\\\\x"},  // a leading separator of the second part remains
        {u"/", u"x", u"x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(U8(c.a) + " + " + U8(c.b));
        EXPECT_EQ(AppendPath(c.a, c.b), c.result);
    }
}

TEST(Paths, CombinePathFollowsTheFolderStyle) {
    struct Case {
        std::string folder, name, result;
    } cases[] = {
        {"logs/a", "b", "logs/a/b"}, {"C:\\logs/a", "b", "C:\\logs/a\\b"},
        {"x", "y", "x\\y"},          {"x\\", "y", "x\\y"},
        {"x/", "y", "x/y"},          {"", "y", "y"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder + " + " + c.name);
        EXPECT_EQ(CombinePath(c.folder, c.name), c.result);
        EXPECT_EQ(CombinePathW(util::Utf8ToWide(c.folder), util::Utf8ToWide(c.name)), util::Utf8ToWide(c.result));
    }
}

TEST(Paths, JoinPathUsesTheCallersSeparator) {
    EXPECT_EQ(JoinPathW(u"", u"n", u"\\"), u"n");
    EXPECT_EQ(JoinPathW(u"C:\\", u"n", u"\\"), u"C:\\n");
    EXPECT_EQ(JoinPathW(u"C:\\d", u"n", u"\\"), u"C:\\d\\n");
    EXPECT_EQ(JoinPathW(u"C:/d/", u"n", u"\\"), u"C:/d/n");
    EXPECT_EQ(JoinPathW(u"C:\\d", u"n", u"/"), u"C:\\d/n");
}

TEST(Paths, AddExtension) {
    EXPECT_EQ(AddExtension(u"dump", u"dmp"), u"dump.dmp");
    EXPECT_EQ(AddExtension(u"dump", u".dmp"), u"dump.dmp");
    EXPECT_EQ(AddExtension(u"dump", u""), u"dump");
}

TEST(Paths, ComponentsSkipEmptyPieces) {
    EXPECT_EQ(SplitPathComponents(u"\\\\srv//share\\\\x\\"), (std::vector<std::u16string>{u"srv", u"share", u"x"}));
    EXPECT_TRUE(SplitPathComponents(u"\\/\\").empty());
}

TEST(Paths, NetworkPaths) {
    const std::pair<std::u16string, bool> cases[] = {
        {u"\\\\?\\UNC\\srv\\share", true},
        {u"\\\\?\\unc\\srv", true},
        {u"\\\\?\\UNC", true},
        {u"\\\\?\\C:\\x", false},
        {u"\\\\srv\\share", true},
        {u"C:\\x", false},
        {u"//srv/share", false},
        {u"\\\\.\\pipe\\x", true},
        {u"\\x", false},
        {u"", false},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(IsNetworkPath(path), expected) << U8(path);
}

TEST(Paths, ShareRoots) {
    const std::pair<std::u16string, bool> cases[] = {
        {u"\\\\srv\\share", true},
        {u"\\\\srv\\share\\", true},
        {u"\\\\srv", false},
        {u"\\\\srv\\share\\dir", false},
        {u"\\\\?\\UNC\\srv\\share", true},
        {u"\\\\?\\unc\\srv\\share", false},
        {u"C:\\a\\b", false},
        {u"//srv/share", false},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(IsShareRoot(path), expected) << U8(path);
}

TEST(Paths, LongPathForms) {
    const std::pair<std::u16string, std::u16string> cases[] = {
        {u"C:\\data\\f", u"\\\\?\\C:\\data\\f"},
        {u"\\\\srv\\share\\f", u"\\\\?\\UNC\\srv\\share\\f"},
        {u"//srv/share/f", u"\\\\?\\UNC\\srv\\share\\f"},
        {u"\\\\?\\C:\\f", u"\\\\?\\C:\\f"},
        {u"data/f", u"data\\f"},
        {u"C:data", u"C:data"},
        {u"\\x", u"\\x"},
        {u"\\\\srv", u"\\\\srv"},
        {u"\\\\\\srv\\share", u"\\\\\\srv\\share"},  // three leading separators give no root name
        {u"\\\\.\\C:\\x", u"\\\\?\\UNC\\.\\C:\\x"},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(ToLongPath(path), expected) << U8(path);
    // The prefix function itself does not look for a prefix already present.
    EXPECT_EQ(AddLongPathPrefix(u"\\\\?\\C:\\f"), u"\\\\?\\UNC\\?\\C:\\f");
    EXPECT_EQ(AddLongPathPrefix(u"x"), u"\\\\?\\x");
}

TEST(Paths, AbsolutePathsNeedARootNameAndARootSeparator) {
    const std::pair<std::u16string, bool> cases[] = {
        {u"C:\\x", true},
        {u"\\\\srv\\share\\x", true},
        {u"\\\\?\\C:\\x", true},
        {u"ab1$:\\x", true},
        {u"C:x", false},
        {u"\\x", false},
        {u"x\\y", false},
        {u"\\\\srv", false},
        {u"\\\\?\\C:", false},
        {u"1:\\x", false},
        {u"", false},
        {u"\\??\\C:\\x", true},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(win::fs::IsAbsolutePath(path), expected) << U8(path);
}

TEST(Paths, PathInsideFolder) {
    struct Case {
        std::u16string path, folder;
        bool inside;
    } cases[] = {
        {u"C:\\Logs\\A\\x.log", u"c:\\logs", true}, {u"C:\\Logs", u"C:\\Logs\\A", false},
        {u"C:\\LogsX", u"C:\\Logs", false},         {u"C:/Logs//A", u"C:\\Logs", true},
        {u"C:\\Logs\\", u"c:\\LOGS", true},         {u"D:\\Logs\\A", u"C:\\Logs", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsPathInside(c.path, c.folder), c.inside) << U8(c.path) << " in " << U8(c.folder);
}

TEST(Paths, ParentOfKnowsOnlyBackslashes) {
    EXPECT_EQ(CPathUtils::ParentOf("a\\b\\c"), "a\\b");
    EXPECT_EQ(CPathUtils::ParentOf("\\a"), "\\");
    EXPECT_EQ(CPathUtils::ParentOf("a/b"), ".");
    EXPECT_EQ(CPathUtils::ParentOf("a/b\\c/d"), "a/b");
}

TEST(Paths, DriveRootIsItsOwnMountPointWithoutAnySystemCall) {
    // No drive D exists in a fresh host root; the text comes back as it is.
    EXPECT_EQ(win::fs::GetVolumeMountPoint(u"d:\\"), u"d:\\");
    EXPECT_EQ(win::fs::GetVolumeMountPoint(u"Z:\\"), u"Z:\\");
}

}  // namespace

namespace {

TEST(Paths, OtherPathsAskTheSystemForTheirMountPoint) {
    EXPECT_EQ(win::fs::GetVolumeMountPoint(u"C:\\Windows\\Temp\\x.log"), u"C:\\");
    EXPECT_EQ(win::fs::GetVolumeMountPoint(u"\\\\srv\\share\\dir\\f"), u"\\\\srv\\share\\");
    // "1:" is no drive: the system resolves the text as a relative path.
    EXPECT_NE(win::fs::GetVolumeMountPoint(u"1:\\"), u"1:\\");
    const std::u16string tooLong = u"C:\\" + std::u16string(40000, u'a');
    try {
        win::fs::GetVolumeMountPoint(tooLong);
        FAIL() << "a path beyond the system's limit must fail";
    } catch (const exc::win_sys_exc_t& e) {
        EXPECT_NE(std::string(e.what()).find("Failed to get volume mount point. File name: [C:\\aaaa"),
                  std::string::npos)
            << e.what();
        EXPECT_NE(e.code(), 0);
    }
}

TEST(Paths, APathBelowAMountFolderHasTheFolderAsItsMountPoint) {
    korvo::test::ScopedHostRoot root;
    std::filesystem::create_directories(pal::hostroot::Drive('C') + "/Mounts/Data/VMs");
    pal::volumetable::Volume data;
    data.guid = u"{c0a1b2c3-0000-4000-8000-000000000004}";
    data.mountPaths = {u"E:\\", u"C:\\Mounts\\Data\\"};
    ASSERT_EQ(pal::volumetable::Update([&](pal::volumetable::Table& t) { EXPECT_EQ(t.Put(data), ""); }), "");
    EXPECT_EQ(win::fs::GetVolumeMountPoint(u"C:\\Mounts\\Data\\VMs\\a.vhdx"), u"C:\\Mounts\\Data\\");
    EXPECT_EQ(win::fs::GetVolumeMountPoint(u"C:\\Mounts\\Other\\a.vhdx"), u"C:\\");
}

}  // namespace
