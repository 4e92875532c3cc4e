#include "KorvoViDuzavivededSvc/paths/volumes_by_paths.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <tinyxml.h>

#include "Basekit/runtime/exceptions.h"
#include "Basekit/win/security/privileges.h"
#include "KorvoViDuzavivededSvc/dispatch/hv_dispatcher.h"
#include "KorvoViDuzavivededSvc/paths/paths_test_util.h"
#include "Pal/loader/loader.h"
#include "Pal/security/secdb.h"

namespace {

using paths_test::kCsv1Guid;
using paths_test::kDataGuid;
using paths_test::U8;

// A tool's output without its line ends.
std::string Flat(std::string text) {
    std::erase(text, '\n');
    return text;
}

std::string Escaped(const std::string& text) {
    std::string out;
    for (char c : text) out += c == '&' ? std::string("&amp;") : c == '"' ? std::string("&quot;") : std::string(1, c);
    return out;
}

class VolumesByPaths : public paths_test::HostWithLinks {
protected:
    void SetUp() override {
        paths_test::HostWithLinks::SetUp();
        pal::security::ResetProcessToken();
    }
    void TearDown() override { pal::security::ResetProcessToken(); }

    // The reply's document for these paths, as the dispatcher of the program gives it.
    std::string Call(const std::vector<std::string>& paths) {
        std::string input = "<InputArguments><Paths>";
        for (const auto& p : paths) input += "<e Val=\"" + Escaped(p) + "\"/>";
        input += "</Paths></InputArguments>";
        wrap::CInvokeOutputArgsBuilder out;
        dispatcher_.Invoke(u"HvGetVolumesByPaths", wrap::CInvokeInputArgs(util::Utf8ToWide(input)), out);
        TiXmlPrinter printer;
        out.root.element()->Accept(&printer);
        return printer.CStr();
    }

    // The "path" records of a reply, read back by xmllint: each as its six attributes in document order.
    std::vector<std::string> Records(const std::string& xml) {
        const std::string file = root_.Path() + "/reply.xml";
        std::ofstream(file) << xml;
        korvo::test::RunTool("xmllint --noout '" + file + "'");
        const int count = std::stoi(
            korvo::test::RunTool("xmllint --xpath 'count(/OutputArguments/Paths/path)' '" + file + "'"));
        std::vector<std::string> records;
        for (int i = 1; i <= count; ++i) {
            const std::string at = "/OutputArguments/Paths/path[" + std::to_string(i) + "]";
            std::string record;
            for (const char* attribute :
                 {"Path", "VolumeMountPoint", "IsCsv", "IsRedirectedAccess", "HasSymLinks", "ResolvedFilePath"}) {
                std::string value = Flat(
                    korvo::test::RunTool("xmllint --xpath 'string(" + at + "/@" + attribute + ")' '" + file + "'"));
                record += (record.empty() ? "" : " | ") + value;
            }
            records.push_back(record);
        }
        return records;
    }

    // The attribute names of the first record, in their order, as xmllint lists them.
    std::string AttributeOrder(const std::string& xml) {
        const std::string file = root_.Path() + "/order.xml";
        std::ofstream(file) << xml;
        return Flat(korvo::test::RunTool("xmllint --xpath '/OutputArguments/Paths/path[1]/@*' '" + file + "'"));
    }

    CHvInvokeDispatcher dispatcher_;
};

TEST_F(VolumesByPaths, AnEmptyListGivesAnEmptyPathsElement) {
    const std::string xml = Call({});
    EXPECT_TRUE(Records(xml).empty());
    const std::string file = root_.Path() + "/empty.xml";
    std::ofstream(file) << xml;
    EXPECT_EQ(Flat(korvo::test::RunTool("xmllint --xpath 'count(/OutputArguments/Paths)' '" + file + "'")), "1");
}

TEST_F(VolumesByPaths, EachPathGetsItsVolumeLinksAndClusterStateInInputOrder) {
    const std::string volumeRoot = "\\\\?\\Volume" + U8(kDataGuid) + "\\";
    const std::string csvRoot = "\\\\?\\Volume" + U8(kCsv1Guid) + "\\";
    const std::vector<std::string> records = Records(Call({
        "\\\\server\\share\\vm.vhdx",
        "C:\\VMs\\disk.vhdx",
        "C:\\Link\\disk.vhdx",
        "C:\\VMs\\disk.vhdx",
        "C:\\Mounts\\Data\\a.vhdx",
        "C:\\ClusterStorage\\Volume1\\vm.vhdx",
        "C:\\ClusterStorage\\Volume2\\vm.vhdx",
        "C:\\ClusterStorage\\Volume3\\vm.vhdx",
    }));
    EXPECT_EQ(records,
              (std::vector<std::string>{
                  // A UNC path is not touched: there is no such share.
                  "\\\\server\\share\\vm.vhdx | \\\\server\\share\\vm.vhdx | false | false | false | "
                  "\\\\server\\share\\vm.vhdx",
                  "C:\\VMs\\disk.vhdx | C:\\ | false | false | false | C:\\VMs\\disk.vhdx",
                  "C:\\Link\\disk.vhdx | C:\\ | false | false | true | D:\\Real\\disk.vhdx",
                  "C:\\VMs\\disk.vhdx | C:\\ | false | false | false | C:\\VMs\\disk.vhdx",
                  "C:\\Mounts\\Data\\a.vhdx | C:\\Mounts\\Data\\ | false | false | true | " + volumeRoot + "a.vhdx",
                  "C:\\ClusterStorage\\Volume1\\vm.vhdx | C:\\ClusterStorage\\Volume1\\ | true | false | "
                  "true | " +
                      csvRoot + "vm.vhdx",
                  "C:\\ClusterStorage\\Volume2\\vm.vhdx | C:\\ClusterStorage\\Volume2\\ | true | true | "
                  "true | \\\\?\\Volume{c0a1b2c3-0000-4000-8000-0000000000c2}\\vm.vhdx",
                  "C:\\ClusterStorage\\Volume3\\vm.vhdx | C:\\ClusterStorage\\Volume3\\ | true | true | "
                  "true | \\\\?\\Volume{c0a1b2c3-0000-4000-8000-0000000000c3}\\vm.vhdx",
              }));
    EXPECT_TRUE(Lines("WARN").empty()) << capture_.text();
}

// Paths through real links, each answered as its record, whose resolved path must be the file itself.
TEST_F(VolumesByPaths, EveryResolvedPathIsTheFileItself) {
    namespace fs = std::filesystem;
    const std::string c = pal::hostroot::Drive('C');
    const std::string d = pal::hostroot::Drive('D');
    for (const char* folder : {"/Real/Real", "/Real/sub/Real", "/Other"}) fs::create_directories(d + folder);
    std::ofstream(d + "/Real/Real/disk.vhdx") << "inner";
    std::ofstream(d + "/Real/sub/Real/d2.vhdx") << "d2";
    std::ofstream(d + "/Other/o.vhdx") << "o";
    const auto link = [](const std::string& target, const std::string& at) {
        ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
    };
    link("Real", d + "/R1");           // relative, in its own folder
    link("R1", d + "/R2");             // a chain of two
    link(d + "/R2", c + "/Chain3");    // and of three
    link("../Other", d + "/Real/Up");  // relative, reached through C:\Link
    link(d + "/Real", c + "/Real");    // named as its target's last folder
    fs::create_directories(c + "/Deep");
    link(d + "/Real", c + "/Deep/Real");  // and deeper, under a folder that is none
    link(paths_test::HostPath(u"C:\\Mounts\\Data\\"), c + "/ToData");
    link(paths_test::HostPath(u"C:\\ClusterStorage\\Volume1\\"), c + "/ToCsv");
    const std::string data = "\\\\?\\Volume" + U8(kDataGuid) + "\\";
    const std::string csv = "\\\\?\\Volume" + U8(kCsv1Guid) + "\\";
    const struct {
        std::string path;
        std::string record;  // after the path: mount point, the three flags, resolved path
        std::string file;    // the file under the host root
    } cases[] = {
        // A folder of the target's name inside the target.
        {"C:\\Link\\Real\\disk.vhdx", "C:\\ | false | false | true | D:\\Real\\Real\\disk.vhdx",
         d + "/Real/Real/disk.vhdx"},
        {"C:\\Link\\sub\\Real\\d2.vhdx", "C:\\ | false | false | true | D:\\Real\\sub\\Real\\d2.vhdx",
         d + "/Real/sub/Real/d2.vhdx"},
        {"D:\\R2\\disk.vhdx", "D:\\ | false | false | true | D:\\Real\\disk.vhdx", d + "/Real/disk.vhdx"},
        {"c:\\chain3\\DISK.vhdx", "C:\\ | false | false | true | D:\\Real\\disk.vhdx", d + "/Real/disk.vhdx"},
        // Links that share their name with their target's last folder.
        {"C:\\Real\\disk.vhdx", "C:\\ | false | false | true | D:\\Real\\disk.vhdx", d + "/Real/disk.vhdx"},
        {"C:\\Deep\\Real\\disk.vhdx", "C:\\ | false | false | true | D:\\Real\\disk.vhdx", d + "/Real/disk.vhdx"},
        {"C:\\VMs\\Rel\\x.vhdx", "C:\\ | false | false | true | C:\\VMs\\Real2\\x.vhdx", c + "/VMs/Real2/x.vhdx"},
        {"C:\\Link\\Up\\o.vhdx", "C:\\ | false | false | true | D:\\Other\\o.vhdx", d + "/Other/o.vhdx"},
        {"C:\\Mounts\\Data\\a.vhdx", "C:\\Mounts\\Data\\ | false | false | true | " + data + "a.vhdx",
         paths_test::HostPath(u"C:\\Mounts\\Data\\") + "/a.vhdx"},
        {"C:\\ToData\\a.vhdx", "C:\\ | false | false | true | " + data + "a.vhdx",
         paths_test::HostPath(u"C:\\Mounts\\Data\\") + "/a.vhdx"},
        {"C:\\ClusterStorage\\Volume1\\vm.vhdx",
         "C:\\ClusterStorage\\Volume1\\ | true | false | true | " + csv + "vm.vhdx",
         paths_test::HostPath(u"C:\\ClusterStorage\\Volume1\\") + "/vm.vhdx"},
        {"C:\\ToCsv\\vm.vhdx", "C:\\ | false | false | true | " + csv + "vm.vhdx",
         paths_test::HostPath(u"C:\\ClusterStorage\\Volume1\\") + "/vm.vhdx"},
        // "." and ".." and trailing dots, read as Windows reads them: no link, the path as received.
        {"C:\\.\\VMs\\disk.vhdx", "C:\\ | false | false | false | C:\\.\\VMs\\disk.vhdx", c + "/VMs/disk.vhdx"},
        {"C:\\VMs\\disk.vhdx.", "C:\\ | false | false | false | C:\\VMs\\disk.vhdx.", c + "/VMs/disk.vhdx"},
        {"C:\\Link\\..\\VMs\\disk.vhdx", "C:\\ | false | false | false | C:\\Link\\..\\VMs\\disk.vhdx",
         c + "/VMs/disk.vhdx"},
        {"C:\\Link\\.\\Real\\disk.vhdx.", "C:\\ | false | false | true | D:\\Real\\Real\\disk.vhdx",
         d + "/Real/Real/disk.vhdx"},
        {"C:\\VMs\\disk.vhdx", "C:\\ | false | false | false | C:\\VMs\\disk.vhdx", c + "/VMs/disk.vhdx"},
    };
    std::vector<std::string> paths;
    for (const auto& k : cases) paths.push_back(k.path);
    const std::vector<std::string> records = Records(Call(paths));
    ASSERT_EQ(records.size(), std::size(cases));
    const auto real = [](const std::string& file) { return Flat(korvo::test::RunTool("realpath -e '" + file + "'")); };
    for (std::size_t i = 0; i < records.size(); ++i) {
        const auto& k = cases[i];
        EXPECT_EQ(records[i], k.path + " | " + k.record);
        std::u16string resolved = util::Utf8ToWide(records[i].substr(records[i].rfind(" | ") + 3));
        // A volume's path is read through the folder it is mounted on.
        for (const auto& [guid, mount] :
             {std::pair{kDataGuid, u"C:\\Mounts\\Data\\"}, std::pair{kCsv1Guid, u"C:\\ClusterStorage\\Volume1\\"}})
            if (const std::u16string root = u"\\\\?\\Volume" + std::u16string(guid) + u"\\"; resolved.starts_with(root))
                resolved = mount + resolved.substr(root.size());
        EXPECT_EQ(real(paths_test::HostPath(resolved)), real(k.file)) << k.path;
    }
}

TEST_F(VolumesByPaths, ABrokenLinkFailsTheCallNamingItsPath) {
    ASSERT_EQ(::symlink((pal::hostroot::Drive('D') + "/Gone").c_str(), (pal::hostroot::Drive('C') + "/Broken").c_str()),
              0);
    const std::string what = korvo::test::WhatOf([&] { Call({"C:\\VMs\\disk.vhdx", "C:\\Broken\\disk.vhdx"}); });
    EXPECT_NE(what.find("Failed to resolve the path 'C:\\Broken\\disk.vhdx'."), std::string::npos) << what;
    EXPECT_NE(capture_.text().find("Getting mountpoints from file paths Failed."), std::string::npos)
        << capture_.text();
}

TEST_F(VolumesByPaths, TheAttributesComeInTheirOrder) {
    EXPECT_EQ(AttributeOrder(Call({"C:\\VMs\\disk.vhdx"})),
              " Path=\"C:\\VMs\\disk.vhdx\" VolumeMountPoint=\"C:\\\" IsCsv=\"false\" IsRedirectedAccess=\"false\" "
              "HasSymLinks=\"false\" ResolvedFilePath=\"C:\\VMs\\disk.vhdx\"");
}

TEST_F(VolumesByPaths, WithoutTheResourceUtilitiesNoPathIsOnASharedVolume) {
    const std::vector<std::string> expected = {
        "C:\\ClusterStorage\\Volume2\\vm.vhdx | C:\\ClusterStorage\\Volume2\\ | false | false | true | "
        "\\\\?\\Volume{c0a1b2c3-0000-4000-8000-0000000000c2}\\vm.vhdx",
        "C:\\VMs\\disk.vhdx | C:\\ | false | false | false | C:\\VMs\\disk.vhdx",
    };
    {
        pal::ScopedModuleRemoval gone("resutils.dll");
        EXPECT_EQ(Records(Call({"C:\\ClusterStorage\\Volume2\\vm.vhdx", "C:\\VMs\\disk.vhdx"})), expected);
        EXPECT_EQ(Lines("WARN"), (std::vector<std::string>(2, "Cannot load resutils.dll")));
    }
    capture_.receiver().clear();
    {
        pal::ScopedExportRemoval gone("resutils.dll", "ClusterIsPathOnSharedVolume");
        EXPECT_EQ(Records(Call({"C:\\ClusterStorage\\Volume2\\vm.vhdx", "C:\\VMs\\disk.vhdx"})), expected);
        EXPECT_EQ(Lines("WARN"), (std::vector<std::string>(2, "Cannot find ClusterIsPathOnSharedVolume()")));
    }
}

BOOL FailingVolumePathName(LPCWSTR, LPWSTR, DWORD) {
    SetLastError(ERROR_NOT_READY);
    return FALSE;
}

TEST_F(VolumesByPaths, AFailingClusterVolumePathEndsTheCall) {
    pal::ScopedExportRemoval keep("resutils.dll", "ClusterGetVolumePathName");
    pal::RegisterExport("resutils.dll", "ClusterGetVolumePathName",
                        reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&FailingVolumePathName)));
    try {
        Call({"C:\\VMs\\disk.vhdx", "C:\\ClusterStorage\\Volume1\\vm.vhdx"});
        ADD_FAILURE() << "no failure";
    } catch (const exc::win_sys_exc_t& e) {
        EXPECT_EQ(e.code(), static_cast<std::int32_t>(ERROR_NOT_READY));
        EXPECT_NE(std::string(e.what()).find("Failed to obtain volume mount point on the cluster by path "
                                             "'C:\\ClusterStorage\\Volume1\\vm.vhdx'."),
                  std::string::npos)
            << e.what();
    }
    EXPECT_NE(capture_.text().find("Getting mountpoints from file paths Failed."), std::string::npos)
        << capture_.text();
}

TEST_F(VolumesByPaths, FailuresOfTheLinkTestEndTheCall) {
    EXPECT_NE(korvo::test::WhatOf([&] { Call({"C:\\VMs\\disk.vhdx", "C:\\VMs\\missing.vhdx"}); }), "");
    pal::ScopedExportRemoval gone("ntdll.dll", "ZwQueryInformationFile");
    EXPECT_EQ(korvo::test::WhatOf([&] { Call({"C:\\VMs\\disk.vhdx"}); }),
              "Failed to load 'ZwQueryInformationFile' from 'ntdll.dll'.\nFailed to resolve the path "
              "'C:\\VMs\\disk.vhdx'.");
    // A UNC path needs no file name.
    EXPECT_EQ(Records(Call({"\\\\server\\share\\vm.vhdx"})).size(), 1u);
}

TEST_F(VolumesByPaths, TheBackupPrivilegeIsEnabledOnceAndLeftOn) {
    auto& manager = win::privileges::CPrivilegeManager::Instance();
    auto enabled = [&] {
        win::win_handle_t token;
        win::privileges::OpenProcessTokenForAdjust(token);
        return win::privileges::IsPrivilegeEnabled(token.get(), manager.GetBackupPrivilegeLuid());
    };
    ASSERT_FALSE(enabled());
    Call({"C:\\VMs\\disk.vhdx"});
    EXPECT_TRUE(enabled()) << "left on after the call";
    EXPECT_EQ(manager.HolderCount(manager.GetBackupPrivilegeLuid(), GetCurrentProcessId()), 0u);
    // The manager enabled it for this process once: a later call does not enable it again.
    pal::security::ResetProcessToken();
    ASSERT_FALSE(enabled());
    Call({"C:\\VMs\\disk.vhdx"});
    EXPECT_FALSE(enabled());
}

}  // namespace
