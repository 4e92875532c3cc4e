#include "HostSim/volumes/volumes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "HostSim/host/host.h"
#include "Pal/hostroot/hostroot.h"
#include "Pal/volumetable/volumetable.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;

std::string SampleTable() { return hostsim::SampleHostFixtureDir() + "/" + hostsim::volumes::kFixtureName; }

TEST(HostVolumes, TheSampleHostsVolumesJoinTheRootsTableWithTheirFolders) {
    korvo::test::ScopedHostRoot root;
    pal::volumetable::Volume own;
    own.guid = u"{0b000000-0000-4000-8000-000000000001}";
    own.mountPaths = {u"G:\\"};
    pal::volumetable::Volume replaced;
    replaced.guid = u"{c0a1b2c3-0000-4000-8000-000000000002}";
    replaced.mountPaths = {u"H:\\"};
    ASSERT_EQ(pal::volumetable::Update([&](pal::volumetable::Table& t) {
                  EXPECT_EQ(t.Put(own), "");
                  EXPECT_EQ(t.Put(replaced), "");
              }),
              "");

    hostsim::volumes::InstallFixture(SampleTable(), root.Path());
    std::vector<std::u16string> names;
    std::vector<std::vector<std::u16string>> mounts;
    for (const auto& v : pal::volumetable::Read().Volumes()) {
        names.push_back(v.guid);
        mounts.push_back(v.mountPaths);
    }
    EXPECT_EQ(names, (std::vector<std::u16string>{
                         u"{0b000000-0000-4000-8000-000000000001}", u"{c0a1b2c3-0000-4000-8000-000000000002}",
                         u"{c0a1b2c3-0000-4000-8000-000000000001}", u"{c0a1b2c3-0000-4000-8000-000000000003}",
                         u"{c0a1b2c3-0000-4000-8000-000000000004}", u"{c0a1b2c3-0000-4000-8000-000000000005}"}))
        << "the table's own volume kept, the fixture's replacing theirs in place";
    EXPECT_EQ(mounts[1], std::vector<std::u16string>{u"D:\\"});
    EXPECT_EQ(mounts[4], (std::vector<std::u16string>{u"E:\\", u"C:\\Mounts\\Data\\"}));
    EXPECT_TRUE(mounts[5].empty());
    for (const std::string& folder : {pal::hostroot::Drive('C') + "/Mounts/Data", pal::hostroot::Drive('D'),
                                      pal::hostroot::Drive('E'), pal::hostroot::Drive('F')})
        EXPECT_TRUE(fs::is_directory(folder)) << folder;
    EXPECT_FALSE(fs::exists(pal::hostroot::Drive('H'))) << "only the fixture's mount paths are made";
}

TEST(HostVolumes, AFixtureWithALineThatIsNoVolumeIsRefusedWhole) {
    korvo::test::ScopedHostRoot root;
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {"# two\nvolume={0b000000-0000-4000-8000-000000000001}|mount=G:\\\nvolume={0b000000-0000-4000-8000-"
         "000000000002}|type=8\n",
         " line 3: bad drive type '8' (0 to 6)"},
        {"volume={0b000000-0000-4000-8000-000000000001}|mount=G:\\\nG|{0b000000-0000-4000-8000-000000000002}\n",
         " line 2: not a volume line (it starts with no volume=)"},
    };
    for (const auto& c : cases) {
        const std::string file = root.Path() + "/fixture.txt";
        std::ofstream(file, std::ios::binary) << c.text;
        EXPECT_EQ(korvo::test::WhatOf([&] { hostsim::volumes::InstallFixture(file, root.Path()); }),
                  "volume table " + file + c.error);
        EXPECT_TRUE(pal::volumetable::Read().Volumes().empty());
        EXPECT_FALSE(fs::exists(pal::hostroot::Drive('G')));
    }
    EXPECT_EQ(korvo::test::WhatOf([&] { hostsim::volumes::InstallFixture(root.Path() + "/none.txt", root.Path()); }),
              "volume table " + root.Path() + "/none.txt: cannot be read");
}

TEST(HostVolumes, AFixturesFilesGoOntoTheRootsDrivesAndWhatIsThereStays) {
    korvo::test::ScopedHostRoot root;
    const std::string fixture = root.Path() + "/fixture";
    fs::create_directories(fixture + "/files/C/VMs/Alpha");
    fs::create_directories(fixture + "/files/d/Images");
    std::ofstream(fixture + "/files/C/VMs/Alpha/Alpha.vhdx") << "fixed 1048576\n";
    std::ofstream(fixture + "/files/C/VMs/Alpha/kept.vhdx") << "from the fixture\n";
    std::ofstream(fixture + "/files/d/Images/base.vhdx") << "fixed 2048\n";
    const std::string driveC = pal::hostroot::Drive('C', root.Path());
    fs::create_directories(driveC + "/VMs/Alpha");
    std::ofstream(driveC + "/VMs/Alpha/kept.vhdx") << "the root's own\n";

    hostsim::volumes::InstallFixtureOf(fixture, root.Path());
    EXPECT_EQ(korvo::test::ReadText(driveC + "/VMs/Alpha/Alpha.vhdx"), "fixed 1048576\n");
    EXPECT_EQ(korvo::test::ReadText(driveC + "/VMs/Alpha/kept.vhdx"), "the root's own\n");
    EXPECT_EQ(korvo::test::ReadText(pal::hostroot::Drive('D', root.Path()) + "/Images/base.vhdx"), "fixed 2048\n")
        << "a drive's folder in either case";

    fs::create_directories(fixture + "/files/Shares");
    EXPECT_THROW(hostsim::volumes::InstallFixtureOf(fixture, root.Path()), std::runtime_error)
        << "a folder that is no drive letter's";
}

}  // namespace
