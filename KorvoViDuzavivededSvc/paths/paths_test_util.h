#pragma once
// What the tests of the path checks share: a private host root with real
// links, a mount folder and cluster-shared volumes in its volume table.
//
//   C:\VMs\disk.vhdx                    an ordinary file
//   C:\Link -> D:\Real                  a link to a folder of another drive (D:\Real\disk.vhdx)
//   C:\VMs\Rel -> Real2                 a relative link (C:\VMs\Real2\x.vhdx)
//   C:\Mounts\Data\                     a volume's mount folder (a.vhdx)
//   C:\ClusterStorage\Volume1\          a shared volume this node reaches by disk 3 (vm.vhdx)
//   C:\ClusterStorage\Volume2\          a shared volume without a local device (vm.vhdx)
//   C:\ClusterStorage\Volume3\          a shared volume by disk 5, which is not there (vm.vhdx)
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Basekit/logging/memory_receiver.h"
#include "Basekit/runtime/unicode.h"
#include "Pal/files/hostpaths.h"
#include "Pal/hostroot/hostroot.h"
#include "Pal/volumetable/volumetable.h"
#include "tests/support/test_support.h"

namespace paths_test {

constexpr char16_t kDataGuid[] = u"{c0a1b2c3-0000-4000-8000-0000000000d1}";
constexpr char16_t kCsv1Guid[] = u"{c0a1b2c3-0000-4000-8000-0000000000c1}";

inline std::string U8(const std::u16string& text) { return util::WideToUtf8(text); }

inline std::string HostPath(const std::u16string& path) {
    std::string out;
    EXPECT_EQ(pal::files::MapToHostPath(path, out), 0u) << U8(path);
    return out;
}

class HostWithLinks : public ::testing::Test {
protected:
    void SetUp() override {
        namespace fs = std::filesystem;
        const std::string c = pal::hostroot::Drive('C');
        const std::string d = pal::hostroot::Drive('D');
        fs::create_directories(c + "/VMs/Real2");
        fs::create_directories(d + "/Real");
        std::ofstream(c + "/VMs/disk.vhdx") << "vhdx";
        std::ofstream(c + "/VMs/Real2/x.vhdx") << "vhdx";
        std::ofstream(d + "/Real/disk.vhdx") << "vhdx";
        fs::create_directory_symlink(d + "/Real", c + "/Link");
        fs::create_directory_symlink("Real2", c + "/VMs/Rel");
        PutVolume(kDataGuid, u"C:\\Mounts\\Data\\", u"NTFS", {}, {1});
        PutVolume(kCsv1Guid, u"C:\\ClusterStorage\\Volume1\\", u"CSVFS", {"csvdevice=3"}, {3});
        PutVolume(u"{c0a1b2c3-0000-4000-8000-0000000000c2}", u"C:\\ClusterStorage\\Volume2\\", u"CSVFS",
                  {"csvdevice=4294967295"}, {});
        PutVolume(u"{c0a1b2c3-0000-4000-8000-0000000000c3}", u"C:\\ClusterStorage\\Volume3\\", u"CSVFS",
                  {"csvdevice=5"}, {});
        std::ofstream(HostPath(u"C:\\Mounts\\Data\\") + "/a.vhdx") << "vhdx";
        for (const char16_t* folder :
             {u"C:\\ClusterStorage\\Volume1\\", u"C:\\ClusterStorage\\Volume2\\", u"C:\\ClusterStorage\\Volume3\\"})
            std::ofstream(HostPath(folder) + "/vm.vhdx") << "vhdx";
    }

    static void PutVolume(const std::u16string& guid, const std::u16string& mount, const std::u16string& fileSystem,
                          std::vector<std::string> other, std::vector<std::uint32_t> disks) {
        pal::volumetable::Volume v;
        v.guid = guid;
        v.mountPaths = {mount};
        v.fileSystem = fileSystem;
        v.otherFields = std::move(other);
        v.disks = std::move(disks);
        ASSERT_EQ(pal::volumetable::Update([&](pal::volumetable::Table& t) { ASSERT_EQ(t.Put(v), ""); }), "");
        std::filesystem::create_directories(pal::volumetable::HostFolderOf(mount));
    }

    // The lines of a level ("ERR ", "WARN"; "" for information lines, which carry no level) of the
    // section "hvl", without their prefix.
    std::vector<std::string> Lines(const std::string& level) {
        const std::string prefix = "hvl      | " + (level.empty() ? std::string() : level + "|");
        std::vector<std::string> lines;
        for (const std::string& line : capture_.receiver().lines())
            if (const auto at = line.find(prefix); at != std::string::npos)
                lines.push_back(line.substr(at + prefix.size()));
        return lines;
    }

    korvo::test::ScopedHostRoot root_;
    logging::scoped_log_capture_t capture_;
};

}  // namespace paths_test
