#include "KorvoViDuzavivededSvc/paths/path_resolution.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Basekit/runtime/exceptions.h"
#include "KorvoViDuzavivededSvc/paths/paths_test_util.h"
#include "Pal/loader/loader.h"

namespace {

using korvo::test::WhatOf;
using paths_test::kCsv1Guid;
using paths_test::kDataGuid;
using paths_test::U8;

class PathResolution : public paths_test::HostWithLinks {};

TEST_F(PathResolution, LinksAndMountFoldersAreFoundAndResolvedWhateverTheSpelling) {
    // A relative link that climbs out of its folder.
    std::filesystem::create_directories(paths_test::HostPath(u"C:\\") + "/Top");
    std::ofstream(paths_test::HostPath(u"C:\\Top") + "/t.vhdx") << "vhdx";
    ASSERT_EQ(::symlink("../Top", paths_test::HostPath(u"C:\\VMs\\Up").c_str()), 0);
    const std::string volumeRoot = "\\\\?\\Volume" + U8(kDataGuid) + "\\";
    const struct {
        std::u16string path;
        bool links;
        std::string resolved;
    } cases[] = {
        {u"C:\\VMs\\disk.vhdx", false, "C:\\VMs\\disk.vhdx"},
        {u"c:\\vms\\DISK.VHDX", false, "c:\\vms\\DISK.VHDX"},
        {u"C:/VMs/disk.vhdx", false, "C:/VMs/disk.vhdx"},
        {u"C:\\VMs\\", false, "C:\\VMs\\"},
        {u"C:\\Link\\disk.vhdx", true, "D:\\Real\\disk.vhdx"},
        {u"c:\\LINK\\Disk.Vhdx", true, "D:\\Real\\disk.vhdx"},
        {u"C:/Link/disk.vhdx", true, "D:\\Real\\disk.vhdx"},
        {u"C:\\Link\\", true, "D:\\Real"},
        {u"C:\\Link", true, "D:\\Real"},
        {u"C:\\VMs\\Rel\\x.vhdx", true, "C:\\VMs\\Real2\\x.vhdx"},
        {u"C:\\VMs\\Up\\t.vhdx", true, "C:\\Top\\t.vhdx"},
        {u"C:\\Mounts\\Data\\a.vhdx", true, volumeRoot + "a.vhdx"},
        {u"C:\\Mounts\\Data\\", true, volumeRoot},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(impl::paths::HasSymLinks(c.path), c.links) << U8(c.path);
        EXPECT_EQ(U8(impl::paths::ResolveFilePath(c.path)), c.resolved) << U8(c.path);
    }
    // A trailing separator on a file's path changes nothing for the link test.
    EXPECT_FALSE(impl::paths::HasSymLinks(u"C:\\VMs\\disk.vhdx\\"));
    EXPECT_TRUE(impl::paths::HasSymLinks(u"C:\\Link\\disk.vhdx/"));
}

TEST_F(PathResolution, APathThatDoesNotOpenFailsTheLinkTestAndTheResolution) {
    EXPECT_NE(WhatOf([] { impl::paths::HasSymLinks(u"C:\\VMs\\missing.vhdx"); }), "");
    EXPECT_NE(WhatOf([] { impl::paths::ResolveFilePath(u"C:\\Link\\missing.vhdx"); }), "");
}

TEST_F(PathResolution, WithoutTheNtdllEntryTheFileNameCannotBeRead) {
    pal::ScopedExportRemoval gone("ntdll.dll", "ZwQueryInformationFile");
    for (auto* check : {+[] { impl::paths::HasSymLinks(u"C:\\VMs\\disk.vhdx"); },
                        +[] { impl::paths::ResolveFilePath(u"C:\\VMs\\disk.vhdx"); }})
        EXPECT_EQ(WhatOf(check), "Failed to load 'ZwQueryInformationFile' from 'ntdll.dll'.");
}

TEST_F(PathResolution, TheNameQueryFailureCarriesItsStatus) {
    // A handle of no file: the native query answers STATUS_INVALID_HANDLE (0xC0000008).
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_EQ(WhatOf([&] { impl::paths::QueryFileName(event); }),
              "Failed to call 'ZwQueryInformationFile' from 'ntdll.dll'. Err: '3221225480'.");
    CloseHandle(event);
}

TEST_F(PathResolution, TheReparseBufferGrowsUpTo16KiBThenFails) {
    // Relative links whose reparse data (20 bytes and the text twice) needs three passes, and more than 16 KiB.
    std::string grows;
    while (grows.size() < 2000) grows += "./";
    std::string tooLong;
    while (tooLong.size() < 4090) tooLong += "./";
    ASSERT_EQ(::symlink((grows + "Real2").c_str(), paths_test::HostPath(u"C:\\VMs\\Grows").c_str()), 0);
    ASSERT_EQ(::symlink((tooLong + "Real2").c_str(), paths_test::HostPath(u"C:\\VMs\\TooLong").c_str()), 0);
    EXPECT_EQ(U8(impl::paths::ReadReparseTarget(u"C:\\VMs\\Grows")), "C:\\VMs\\Real2");
    EXPECT_EQ(U8(impl::paths::ResolveFilePath(u"C:\\VMs\\Grows\\x.vhdx")), "C:\\VMs\\Real2\\x.vhdx");
    try {
        impl::paths::ReadReparseTarget(u"C:\\VMs\\TooLong");
        ADD_FAILURE() << "no failure";
    } catch (const exc::win_sys_exc_t& e) {
        EXPECT_EQ(e.code(), static_cast<std::int32_t>(ERROR_MORE_DATA));
        EXPECT_NE(std::string(e.what()).find("Failed to retrieve reparse point data."), std::string::npos) << e.what();
    }
}

TEST_F(PathResolution, AFolderThatIsNoReparsePointCannotBeRead) {
    const std::string what = WhatOf([] { impl::paths::ReadReparseTarget(u"C:\\VMs"); });
    EXPECT_NE(what.find("Failed to retrieve reparse point data."), std::string::npos) << what;
    const std::string missing = WhatOf([] { impl::paths::ReadReparseTarget(u"C:\\Nothing"); });
    EXPECT_NE(missing.find("Failed to open reparse point 'C:\\Nothing'."), std::string::npos) << missing;
}

TEST_F(PathResolution, RedirectedAccessByTheNodesDeviceAndItsDisk) {
    const struct {
        std::u16string path;
        bool redirected;
        std::vector<std::string> info;
        std::size_t errors;
    } cases[] = {
        {u"C:\\ClusterStorage\\Volume1\\vm.vhdx", false, {}, 0},
        {u"C:\\ClusterStorage\\Volume2\\vm.vhdx", true, {"Redirected Access: CSV_INVALID_DEVICE_NUMBER"}, 0},
        {u"C:\\ClusterStorage\\Volume3\\vm.vhdx", true, {"Redirected Access: ERROR_FILE_NOT_FOUND"}, 0},
        // Off a shared volume the query fails: logged, and not redirected.
        {u"C:\\VMs\\disk.vhdx", false, {}, 1},
        {u"C:\\ClusterStorage\\Volume1\\missing.vhdx", false, {}, 1},
    };
    for (const auto& c : cases) {
        capture_.receiver().clear();
        EXPECT_EQ(impl::paths::IsRedirectedAccess(c.path), c.redirected) << U8(c.path);
        std::vector<std::string> info;
        for (const auto& line : Lines(""))
            if (line.find("Redirected Access") != std::string::npos) info.push_back(line);
        EXPECT_EQ(info, c.info) << U8(c.path) << capture_.text();
        const auto errors = Lines("ERR ");
        EXPECT_EQ(errors.size(), c.errors) << U8(c.path) << capture_.text();
        for (const auto& line : errors)
            EXPECT_NE(line.find("Failed to check redirected access"), std::string::npos) << line;
    }
    const std::string what = WhatOf([] { impl::paths::CheckRedirectedAccess(u"C:\\VMs\\disk.vhdx"); });
    EXPECT_NE(what.find("Failed to query IS_CSV_FILE."), std::string::npos) << what;
}

// ---- the steps, by their texts ----

TEST(PathSteps, SplitLinkedPrefixDropsWhatThePathSharesWithTheFinalName) {
    const struct {
        std::u16string path, finalName;
        bool linked;
        std::string prefix;
    } cases[] = {
        {u"C:\\VMs\\disk.vhdx", u"\\VMs\\disk.vhdx", false, ""},
        {u"c:/vms/DISK.vhdx/", u"\\VMs\\disk.vhdx", false, ""},
        {u"\\\\srv\\share\\a.vhdx", u"\\a.vhdx", true, "srv\\share"},
        {u"C:\\Link\\disk.vhdx", u"\\Real\\disk.vhdx", true, "C:\\Link"},
        {u"C:\\A\\B\\disk.vhdx", u"\\disk.vhdx", true, "C:\\A\\B"},
        {u"C:\\", u"\\", false, ""},
        {u"disk.vhdx", u"\\VMs\\disk.vhdx", true, ""},
    };
    for (const auto& c : cases) {
        std::u16string prefix = u"untouched";
        EXPECT_EQ(impl::paths::SplitLinkedPrefix(c.path, c.finalName, prefix), c.linked) << U8(c.path);
        if (c.linked) {
            EXPECT_EQ(U8(prefix), c.prefix) << U8(c.path);
        }
    }
}

TEST(PathSteps, JoinResolvedPathIsTheTargetsVolumeAndTheWholeFinalName) {
    const struct {
        std::u16string target, finalName;
        std::string joined;
    } cases[] = {
        {u"D:\\Real", u"\\Real\\disk.vhdx", "D:\\Real\\disk.vhdx"},
        {u"D:\\REAL\\", u"/real/sub/disk.vhdx", "D:\\real\\sub\\disk.vhdx"},
        {u"D:\\Other", u"\\Real\\disk.vhdx", "D:\\Real\\disk.vhdx"},
        // A folder of the target's name inside it is the file's own.
        {u"D:\\x", u"\\x\\y\\x\\z", "D:\\x\\y\\x\\z"},
        {u"", u"\\a\\b", "a\\b"},
        {u"D:\\", u"\\", "D:\\"},
        {u"\\??\\Volume{c0a1b2c3-0000-4000-8000-0000000000d1}\\", u"\\a.vhdx",
         "\\\\?\\Volume{c0a1b2c3-0000-4000-8000-0000000000d1}\\a.vhdx"},
        {u"\\??\\Volume{c0a1b2c3-0000-4000-8000-0000000000d1}", u"\\",
         "\\\\?\\Volume{c0a1b2c3-0000-4000-8000-0000000000d1}\\"},
        {u"\\\\srv\\share\\dir", u"\\srv\\share\\dir\\a.vhdx", "\\\\srv\\share\\dir\\a.vhdx"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(U8(impl::paths::JoinResolvedPath(c.target, c.finalName)), c.joined) << U8(c.target);
}

TEST(PathSteps, ThePathIsReadAsWindowsReadsItBeforeItIsCompared) {
    const struct {
        std::u16string path;
        std::vector<std::string> components;
    } cases[] = {
        {u"C:\\.\\VMs\\disk.vhdx", {"C:", "VMs", "disk.vhdx"}},
        {u"C:\\VMs\\disk.vhdx.", {"C:", "VMs", "disk.vhdx"}},
        {u"C:\\VMs\\disk.vhdx. . ", {"C:", "VMs", "disk.vhdx"}},
        {u"C:\\Link\\..\\VMs\\disk.vhdx", {"C:", "VMs", "disk.vhdx"}},
        {u"C:\\..\\..\\VMs\\.\\disk.vhdx", {"C:", "VMs", "disk.vhdx"}},
        {u"C:\\VMs.\\disk.vhdx", {"C:", "VMs", "disk.vhdx"}},
        {u"C:\\VMs..\\disk.vhdx", {"C:", "VMs..", "disk.vhdx"}},
        {u"C:\\VMs \\x.", {"C:", "VMs ", "x"}},
        {u"C:\\VMs\\x. \\", {"C:", "VMs", "x. "}},
        {u"C:\\VMs\\...", {"C:", "VMs"}},
        {u"C:/VMs/./disk.vhdx", {"C:", "VMs", "disk.vhdx"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> got;
        for (const auto& part : impl::paths::CanonicalComponents(c.path)) got.push_back(U8(part));
        EXPECT_EQ(got, c.components) << U8(c.path);
    }
}

// The reparse buffers of the decoder's table, built by python3's struct from the documented layout:
// tag u32, data length u16, reserved u16, substitute offset/length, print offset/length (u16 each),
// a link's flags u32, then the path buffer (at 20 for a link, at 16 for a mount point).
constexpr const char* kBuildBuffers = R"(
import struct
def name(t): return t.encode('utf-16-le')
def link(sub, prn, flags=0, sub_first=False, nul=False, sub_len=None):
    z = b'\0\0' if nul else b''
    s, p = name(sub) + z, name(prn) + z
    body = s + p if sub_first else p + s
    so = 0 if sub_first else len(p)
    po = len(s) if sub_first else 0
    sl = len(name(sub)) if sub_len is None else sub_len
    return struct.pack('<IHHHHHHI', 0xA000000C, 12 + len(body), 0, so, sl, po, len(name(prn)), flags) + body
def mount(sub, prn=''):
    body = name(sub) + b'\0\0' + name(prn) + b'\0\0'
    return struct.pack('<IHHHHHH', 0xA0000003, 8 + len(body), 0, 0, len(name(sub)), len(name(sub)) + 2,
                       len(name(prn))) + body
cases = [
    ('print-first', link(r'\??\D:\Real', r'D:\Real')),
    ('sub-first', link(r'\??\D:\Real', r'D:\Real', sub_first=True)),
    ('sub-first-nul', link(r'\??\D:\Real', r'D:\Real', sub_first=True, nul=True)),
    ('relative', link(r'..\Real', r'..\Real', flags=1)),
    ('relative-deep', link(r'sub\.\x', r'sub\.\x', flags=1)),
    ('mount', mount('\\??\\Volume{c0a1b2c3-0000-4000-8000-0000000000d1}\\', 'E:\\')),
    ('past-end', link(r'\??\D:\Real', r'D:\Real', sub_len=200)),
    ('odd-length', link(r'\??\D:\Real', r'D:\Real', sub_len=5)),
    ('unknown-tag', struct.pack('<IHH', 0x80000017, 16, 0) + b'\0' * 16),
    ('short', link('ab', '')[:23]),
]
for n, b in cases:
    print(n, b.hex())
)";

TEST(PathSteps, TheDecoderReadsTheSubstituteNameByItsOffsetAndLength) {
    korvo::test::ScopedHostRoot root;
    const std::string script = root.Path() + "/buffers.py";
    std::ofstream(script) << kBuildBuffers;
    std::istringstream lines(korvo::test::RunTool("python3 '" + script + "'"));
    const std::map<std::string, std::string> expected = {
        {"print-first", "\\??\\D:\\Real"},
        {"sub-first", "\\??\\D:\\Real"},
        {"sub-first-nul", "\\??\\D:\\Real"},
        {"relative", "C:\\Real"},
        {"relative-deep", "C:\\VMs\\sub\\x"},
        {"mount", "\\??\\Volume{c0a1b2c3-0000-4000-8000-0000000000d1}\\"},
        {"past-end", "Invalid reparse point data of 'C:\\VMs\\Link'. Tag: '2684354572'."},
        {"odd-length", "Invalid reparse point data of 'C:\\VMs\\Link'. Tag: '2684354572'."},
        {"unknown-tag", "Unknown type of reparse point 'C:\\VMs\\Link'. Tag: '2147483671'."},
        {"short", "Unable to update reparse point: returned size is less than size of header '23'."},
    };
    std::size_t seen = 0;
    for (std::string name, hex; lines >> name >> hex; ++seen) {
        std::vector<std::uint8_t> data;
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
            data.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        std::string got;
        try {
            got = U8(impl::paths::DecodeReparseTarget(data, u"C:\\VMs\\Link"));
        } catch (const std::exception& e) {
            got = e.what();
        }
        ASSERT_TRUE(expected.count(name)) << name;
        EXPECT_EQ(got, expected.at(name)) << name;
    }
    EXPECT_EQ(seen, expected.size());
}

}  // namespace
