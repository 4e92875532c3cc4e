/*
 * Checks the information record and the CPathUtils functions against files made in the test's own
 * file tree. Times and the link are set with POSIX calls on the mapped host path. Attempt runs an
 * operation and returns its exception as an Outcome; the last of its entries is the one added by
 * the outermost function, so the tests compare that one to see which call reported the failure.
 */
#include "Basekit/win/fs/fs_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "Basekit/win/fs/fs_test_util.h"

using namespace fs_test;
namespace fs = std::filesystem;

namespace {

std::string HostPath(const std::u16string& path) {
    std::string out;
    EXPECT_EQ(pal::files::MapToHostPath(path, out), ERROR_SUCCESS);
    return out;
}

// Marks trace entries with "--tr:", so a comparison tells them from the messages of the exception
// itself.
std::vector<std::string> Texts(const Outcome& o) {
    std::vector<std::string> texts;
    for (const auto& e : o.entries) texts.push_back((e.is_trace ? "--tr:" : "") + e.text);
    return texts;
}

}  // namespace

class FsInfo : public FsTest {};

TEST_F(FsInfo, QueryReportsKindNameSizeAttributesAndTimes) {
    ASSERT_TRUE(CreateDirectoryW(u"C:\\data", nullptr));
    ASSERT_TRUE(WriteText(u"C:\\data\\f.bin", std::string(1234, 'x')));
    ASSERT_TRUE(SetFileAttributesW(u"C:\\data\\f.bin", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));
    // utimensat takes the access time first and the modification time second.
    struct timespec times[2] = {{1600000000, 0}, {1700000000, 500}};
    ASSERT_EQ(::utimensat(AT_FDCWD, HostPath(u"C:\\data\\f.bin").c_str(), times, 0), 0);
    // A symbolic link on the host shows up as a directory with the reparse point bit.
    ASSERT_EQ(::symlink(HostPath(u"C:\\data").c_str(), HostPath(u"C:\\junction").c_str()), 0);

    // The name comes from the given spelling, not from the disk: C:\DATA finds C:\data and is
    // called DATA, and a path with forward slashes alone is its own name.
    struct Case {
        std::string path;
        std::int32_t kind;
        std::string name;
        std::uint64_t size;
        std::uint32_t attributes;
    } cases[] = {
        {"C:\\data\\f.bin", win::fs::file_kind_file, "f.bin", 1234, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE},
        {"C:\\DATA", win::fs::file_kind_folder, "DATA", 0, FILE_ATTRIBUTE_DIRECTORY},
        {"C:\\junction", win::fs::file_kind_reparse_point, "junction", 0,
         FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT},
        {"C:/data/f.bin", win::fs::file_kind_file, "C:/data/f.bin", 1234,
         FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE},
    };
    for (const auto& c : cases) {
        // FromFileTime applies no local offset, so the seconds can be compared with the values set
        // above.
        const win::fs::SFileInfo info = win::fs::QueryFileInfo(c.path, &CDateTime::FromFileTime);
        ASSERT_TRUE(info.kind.set && info.name.set && info.size.set && info.attributes.set) << c.path;
        EXPECT_EQ(info.kind.value, c.kind) << c.path;
        EXPECT_EQ(info.name.value, c.name) << c.path;
        EXPECT_EQ(info.size.value, c.size) << c.path;
        EXPECT_EQ(info.attributes.value.attributes.value, c.attributes) << c.path;
    }
    const auto info = win::fs::QueryFileInfo("C:\\data\\f.bin", &CDateTime::FromFileTime);
    EXPECT_EQ(info.attributes.value.lastWriteTime.value.Seconds(), 1700000000);
    EXPECT_EQ(info.attributes.value.lastAccessTime.value.Seconds(), 1600000000);
    // utimensat cannot set the creation time, so only its presence is checked.
    EXPECT_TRUE(info.attributes.value.creationTime.set);
    // GetFileInfo converts to local time: two hours ahead of UTC, the expected value is
    // 1700007200.
    const auto local = win::fs::GetFileInfo("C:\\data\\f.bin");
    EXPECT_EQ(local.attributes.value.lastWriteTime.value.Seconds(),
              1700000000 + static_cast<std::int64_t>(CDateTime::GetUtcOffsetHours() * 3600));
}

TEST_F(FsInfo, FailuresNameThePathOnTheWayOut) {
    Outcome o = Attempt([] { win::fs::QueryFileInfo("C:\\none", &CDateTime::FromFileTime); });
    EXPECT_EQ(o.kind, "win32");
    EXPECT_EQ(o.code, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(o.entries[1].text, "GetFileAttributesEx failed");
    o = Attempt([] { win::fs::GetFileInfo("C:\\none"); });
    EXPECT_EQ(o.code, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(Texts(o).back(), "--tr:Can't get info for file [C:\\none].");
    o = Attempt([] { CPathUtils::GetType("C:\\none"); });
    // GetType goes through GetFileInfo, so its own entry follows that one and comes last.
    EXPECT_EQ(Texts(o).back(), "--tr:CPathUtils: Failed to get type of [C:\\none].");
}

TEST_F(FsInfo, PathUtilsExistenceAndKinds) {
    ASSERT_TRUE(CreateDirectoryW(u"C:\\d", nullptr));
    ASSERT_TRUE(WriteText(u"C:\\d\\f", "f"));
    EXPECT_TRUE(CPathUtils::Exists("C:\\d"));
    EXPECT_TRUE(CPathUtils::Exists("c:\\D\\F"));
    EXPECT_FALSE(CPathUtils::Exists("C:\\d\\g"));
    EXPECT_EQ(CPathUtils::GetType("C:\\d"), 1);
    EXPECT_EQ(CPathUtils::GetType("C:\\d\\f"), 0);

    Outcome o = Attempt([] { CPathUtils::Exists(""); });
    EXPECT_EQ(o.kind, "runtime");
    EXPECT_EQ(Texts(o),
              (std::vector<std::string>{"Path is not set.", "--tr:CPathUtils: Failed to check whether [] exists."}));
}

TEST_F(FsInfo, PathUtilsCreateDirectoryListsWhatItCreated) {
    ASSERT_TRUE(CreateDirectoryW(u"C:\\a", nullptr));
    std::vector<std::string> created;
    CPathUtils::CreateDirectory("C:\\a\\b\\c", true, created);
    EXPECT_EQ(created, (std::vector<std::string>{"C:\\a\\b", "C:\\a\\b\\c"}));
    EXPECT_TRUE(fs::is_directory(HostPath(u"C:\\a\\b\\c")));
    // Everything exists by now, so the call returns before it creates or lists anything.
    CPathUtils::CreateDirectory("C:\\a\\b\\c", true, created);
    EXPECT_EQ(created.size(), 2u);

    // C:\x is missing and `parents` is false, so the creation itself fails.
    Outcome o = Attempt([&] { CPathUtils::CreateDirectory("C:\\x\\y", false, created); });
    EXPECT_EQ(o.kind, "runtime");  // the Boost.Filesystem error, carried on with its trace entry
    EXPECT_TRUE(Contains(o.what, "boost::filesystem::create_directory")) << o.what;
    EXPECT_EQ(Texts(o).back(),
              "--tr:CPathUtils: Failed to create directory (path = [C:\\x\\y], parents = [false], mode = [2770]).");
    o = Attempt([&] { CPathUtils::CreateDirectory("", true, created); });
    EXPECT_EQ(o.entries.front().text, "Path is not set.");
    // Neither failure added an entry.
    EXPECT_EQ(created.size(), 2u);
}
