#include "KorvoViDuzavivededSvc/volumes/volume_procedures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include <windows.h>

#include "Basekit/logging/log_section.h"
#include "Basekit/logging/memory_receiver.h"
#include "Basekit/runtime/unicode.h"
#include "HostSim/testing/hostsim_fixture.h"
#include "HostSim/volumes/volumes.h"
#include "KorvoViDuzavivededSvc/dispatch/hv_dispatcher.h"
#include "KorvoViDuzavivededSvc/dispatch/procedures.h"
#include "KorvoViDuzavivededSvc/volumes/local_volume.h"
#include "KorvoViDuzavivededSvc/volumes/volumes_test_util.h"
#include "Pal/hostroot/hostroot.h"
#include "Pal/registry/registry_store.h"
#include "Pal/volumetable/volumetable.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using korvo::test::WhatOf;

const fs::path kSampleHost = fs::path(__FILE__).parent_path() / "../../HostSim/fixtures/sample-host";

std::string U(const std::u16string& wide) { return util::WideToUtf8(wide); }

using volumes_test::Arg;
using volumes_test::CliWarnings;
using volumes_test::Outputs;

Outputs Call(CHvInvokeDispatcher& dispatcher, const char16_t* name, const std::string& inputs = "") {
    return volumes_test::Call(dispatcher, name, inputs);
}

const std::vector<std::string> kListNames = {"DevicePath__ARRAY",  "MountPoint__ARRAY", "FileSystemType__ARRAY",
                                             "DriveType__ARRAY",   "FreeSpace__ARRAY",  "Size__ARRAY",
                                             "IsBootVolume__ARRAY"};

std::string Device(int n) {
    char text[64];
    std::snprintf(text, sizeof text, "\\\\?\\Volume{c0a1b2c3-0000-4000-8000-%012d}\\", n);
    return text;
}

// `df` of a host folder: {size, avail} in bytes.
std::pair<std::uint64_t, std::uint64_t> Df(const std::string& folder) {
    const std::string out = korvo::test::RunTool("df -B1 --output=size,avail '" + folder + "' | tail -1");
    unsigned long long size = 0, avail = 0;
    std::sscanf(out.c_str(), "%llu %llu", &size, &avail);
    return {size, avail};
}

// The sample host: its volumes (through the simulated host's fixture) and its
// system partition (its registry).
class LocalVolumeProcedures : public hostsim::testing::HostSimTest {
protected:
    void SetUp() override {
        HostSimTest::SetUp();
        std::string error;
        ASSERT_EQ(pal::registry::ImportRegFolder(kSampleHost.string(), &error), 0) << error;
        dispatcher_ = boost::make_shared<CHvInvokeDispatcher>();
    }
    void TearDown() override {
        pal::volumes::ClearFaults();
        HostSimTest::TearDown();
    }
    Outputs Call(const char16_t* name, const std::string& inputs = "") { return ::Call(*dispatcher_, name, inputs); }

    boost::shared_ptr<CHvInvokeDispatcher> dispatcher_;
};

TEST_F(LocalVolumeProcedures, TheThreeAreOfferedForTheLocalVolumeRoleOnly) {
    std::vector<std::u16string> registered;
    for (const auto& p : LocalProcedures())
        if (p.group == EProcedureGroup::LocalVolumeManager) registered.push_back(p.name);
    EXPECT_EQ(registered,
              (std::vector<std::u16string>{u"LocalVolumeManager.Enumerate", u"LocalVolumeManager.FindByDevicePath",
                                           u"LocalVolumeManager.GetLogicalDrives"}));

    logging::scoped_log_capture_t capture;
    logging::default_section().info("Lines pending from before come with this one.");
    capture.receiver().clear();
    SServiceRoleFlags flags{};
    flags.localVolumeManager = false;
    CHvInvokeDispatcher without(LocalProcedures(), flags, nullptr);
    EXPECT_EQ(capture.text().find("[Dispatcher] Adding local volume manager methods"), std::string::npos);
    EXPECT_NE(WhatOf([&] { ::Call(without, u"LocalVolumeManager.GetLogicalDrives"); }).find("Unknown command"),
              std::string::npos);
    flags.localVolumeManager = true;
    CHvInvokeDispatcher with(LocalProcedures(), flags, nullptr);
    EXPECT_NE(capture.text().find("[Dispatcher] Adding local volume manager methods"), std::string::npos);
    EXPECT_EQ(::Call(with, u"LocalVolumeManager.GetLogicalDrives").names, std::vector<std::string>{"Mask"});
}

TEST_F(LocalVolumeProcedures, EnumerateAnswersSevenParallelListsInTheOrderOfTheSearch) {
    const Outputs out = Call(u"LocalVolumeManager.Enumerate");
    EXPECT_EQ(out.names, kListNames);
    const auto& lists = out.lists;
    EXPECT_EQ(lists.at("DevicePath__ARRAY"),
              (std::vector<std::string>{Device(1), Device(2), Device(3), Device(4), Device(5)}));
    EXPECT_EQ(lists.at("MountPoint__ARRAY"),
              (std::vector<std::string>{"C:\\", "D:\\", "F:\\", "C:\\Mounts\\Data\\", Device(5)}))
        << "E:\\ and C:\\Mounts\\Data\\ answer the folder, in UTF-16 order; no mount path answers the device path";
    EXPECT_EQ(lists.at("FileSystemType__ARRAY"), (std::vector<std::string>{"NTFS", "NTFS", "", "ReFS", "NTFS"}));
    EXPECT_EQ(lists.at("DriveType__ARRAY"),
              (std::vector<std::string>{"DRIVE_FIXED", "DRIVE_FIXED", "DRIVE_CDROM", "DRIVE_FIXED", "DRIVE_FIXED"}));
    EXPECT_EQ(lists.at("IsBootVolume__ARRAY"), (std::vector<std::string>{"true", "false", "false", "false", "false"}));
    EXPECT_EQ(lists.at("Size__ARRAY")[2], "0") << "the CD drive without media";
    EXPECT_EQ(lists.at("FreeSpace__ARRAY")[2], "0");
    for (const std::string& list : kListNames) EXPECT_EQ(lists.at(list).size(), 5u) << list;
}

TEST_F(LocalVolumeProcedures, SizeAndFreeSpaceAreThoseOfTheDrivesFolders) {
    const struct {
        std::size_t index;
        std::string folder;
    } drives[] = {{0, pal::hostroot::Drive('C')}, {1, pal::hostroot::Drive('D')}};
    for (const auto& d : drives) {
        SCOPED_TRACE(d.folder);
        // Other processes write to the same file system, so the space free
        // may move both ways around one call: the call is repeated until df
        // before and after it brackets its answer.
        bool bracketed = false;
        for (int attempt = 0; attempt < 50 && !bracketed; ++attempt) {
            const auto before = Df(d.folder);
            const Outputs out = Call(u"LocalVolumeManager.Enumerate");
            const auto after = Df(d.folder);
            EXPECT_EQ(out.lists.at("Size__ARRAY").at(d.index), std::to_string(before.first));
            const std::uint64_t free = std::stoull(out.lists.at("FreeSpace__ARRAY").at(d.index));
            bracketed = free >= std::min(before.second, after.second) && free <= std::max(before.second, after.second);
        }
        EXPECT_TRUE(bracketed);
    }
}

TEST_F(LocalVolumeProcedures, FindByDevicePathComparesTheTextAsItIs) {
    const Outputs found = Call(u"LocalVolumeManager.FindByDevicePath", Arg("DevicePath", Device(4)));
    EXPECT_EQ(found.names, (std::vector<std::string>{"DevicePath", "MountPoint", "FileSystemType", "DriveType",
                                                     "FreeSpace", "Size", "IsBootVolume"}));
    EXPECT_EQ(found.values.at("DevicePath"), Device(4));
    EXPECT_EQ(found.values.at("MountPoint"), "C:\\Mounts\\Data\\");
    EXPECT_EQ(found.values.at("FileSystemType"), "ReFS");
    EXPECT_EQ(found.values.at("DriveType"), "DRIVE_FIXED");
    EXPECT_EQ(found.values.at("IsBootVolume"), "false");
    EXPECT_NE(found.values.at("Size"), "0");
    EXPECT_EQ(Call(u"LocalVolumeManager.FindByDevicePath", Arg("DevicePath", Device(1))).values.at("IsBootVolume"),
              "true");

    std::string upper = Device(4);
    std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return c == 'c' ? 'C' : c; });
    std::string noSlash = Device(4);
    noSlash.pop_back();
    for (const std::string& path : {upper, noSlash, std::string("C:\\"), std::string()}) {
        SCOPED_TRACE(path);
        const Outputs missing = Call(u"LocalVolumeManager.FindByDevicePath", Arg("DevicePath", path));
        EXPECT_EQ(missing.names, std::vector<std::string>{"NotFound"});
        EXPECT_EQ(missing.values.at("NotFound"), "true");
    }
    EXPECT_EQ(U(win::local_volume::GetVolumeInfo(util::Utf8ToWide(noSlash), u"", true)->device_path), Device(4))
        << "a record's device path ends in its backslash";
    const std::string what = WhatOf([&] { Call(u"LocalVolumeManager.FindByDevicePath", Arg("Other", "x")); });
    EXPECT_NE(what.find("Value of the argument 'DevicePath' is not defined."), std::string::npos) << what;
    EXPECT_NE(what.find("Failed to retrieve value of the unicode attribute 'DevicePath'."), std::string::npos) << what;
}

TEST_F(LocalVolumeProcedures, WarningsOfTheVolumeRoutinesOnlyWhenNotQuiet) {
    pal::volumes::InjectFault(pal::volumes::VolumeCall::PathNames, ERROR_ACCESS_DENIED, -1,
                              util::Utf8ToWide(Device(2)));
    const std::string sizeWarning = "Failed to get size and free space for volume '" + Device(3) +
                                    "' (win errcode: 00000015)";
    const std::string mountWarning = "Failed to get mount points for volume '" + Device(2) +
                                     "' (win errcode: 00000005)";
    {
        logging::scoped_log_capture_t capture;
        const auto volumes = win::local_volume::Enumerate(false);
        ASSERT_EQ(volumes->size(), 5u);
        EXPECT_EQ(U((*volumes)[1]->mount_point), Device(2)) << "the device path when the mount paths cannot be read";
        const auto lines = CliWarnings(capture);
        EXPECT_NE(std::find(lines.begin(), lines.end(), sizeWarning), lines.end()) << capture.text();
        EXPECT_NE(std::find(lines.begin(), lines.end(), mountWarning), lines.end()) << capture.text();
    }
    {
        logging::scoped_log_capture_t capture;
        const auto volumes = win::local_volume::Enumerate(true);
        ASSERT_EQ(volumes->size(), 5u);
        EXPECT_EQ(U((*volumes)[1]->mount_point), Device(2));
        EXPECT_EQ((*volumes)[2]->size, 0u);
        EXPECT_EQ(capture.text().find("Failed to get"), std::string::npos) << capture.text();
    }
}

TEST_F(LocalVolumeProcedures, ASearchThatCannotStartGivesNoVolumes) {
    pal::volumes::InjectFault(pal::volumes::VolumeCall::FindFirst, ERROR_ACCESS_DENIED);
    logging::scoped_log_capture_t capture;
    const Outputs out = Call(u"LocalVolumeManager.Enumerate");
    EXPECT_EQ(out.names, kListNames);
    for (const std::string& list : kListNames) EXPECT_TRUE(out.lists.at(list).empty()) << list;
    EXPECT_EQ(CliWarnings(capture),
              std::vector<std::string>{"Failed to enumerate local volumes (win errcode: 00000005)"})
        << capture.text();
    EXPECT_EQ(Call(u"LocalVolumeManager.FindByDevicePath", Arg("DevicePath", Device(1))).values.at("NotFound"), "true");

    capture.receiver().clear();
    EXPECT_TRUE(win::local_volume::Enumerate(true)->empty());
    EXPECT_EQ(capture.text().find("Failed to enumerate"), std::string::npos) << capture.text();
}

TEST_F(LocalVolumeProcedures, WithoutTheSystemPartitionNoVolumeIsTheBootVolume) {
    const struct {
        const char16_t* value;
        const char* what;
    } cases[] = {
        {u"\\Device\\HarddiskVolume2\\", "the final backslash given"},
        {u"\\Device\\harddiskvolume2", "another letter case of the device"},
        {u"\\Device\\HarddiskVolume9", "a device of no volume"},
        {nullptr, "no value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\Setup", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                  nullptr),
                  ERROR_SUCCESS);
        if (c.value)
            RegSetValueExW(key, u"SystemPartition", 0, REG_SZ, reinterpret_cast<const BYTE*>(c.value),
                           static_cast<DWORD>((std::u16string(c.value).size() + 1) * 2));
        else
            RegDeleteValueW(key, u"SystemPartition");
        RegCloseKey(key);
        const auto boot = Call(u"LocalVolumeManager.Enumerate").lists.at("IsBootVolume__ARRAY");
        const bool any = std::find(boot.begin(), boot.end(), "true") != boot.end();
        EXPECT_EQ(any, c.value && std::u16string(c.value).find(u"9") == std::u16string::npos) << c.what;
    }
}

TEST_F(LocalVolumeProcedures, LogicalDrivesAreAMaskInDecimal) {
    EXPECT_EQ(Call(u"LocalVolumeManager.GetLogicalDrives").values.at("Mask"), std::to_string(0x04 | 0x08 | 0x10 | 0x20))
        << "C: D: E: F:";
    pal::volumes::InjectFault(pal::volumes::VolumeCall::LogicalDrives, ERROR_ACCESS_DENIED, 1);
    const std::string what = WhatOf([&] { Call(u"LocalVolumeManager.GetLogicalDrives"); });
    EXPECT_NE(what.find("Failed to get logical drives"), std::string::npos) << what;
    EXPECT_NE(what.find("0x00000005"), std::string::npos) << what;
}

TEST(LocalVolumeDrives, AHostWithDrivesCAndDOnlyAnswersMask12) {
    korvo::test::ScopedHostRoot root;
    fs::create_directories(pal::hostroot::Drive('D'));
    CHvInvokeDispatcher dispatcher;
    const Outputs out = Call(dispatcher, u"LocalVolumeManager.GetLogicalDrives");
    EXPECT_EQ(out.names, std::vector<std::string>{"Mask"});
    EXPECT_EQ(out.values.at("Mask"), "12");
}

// Lists the volumes' device paths, one per line, into the file args[0].
KORVO_TEST_CHILD(list_volumes) {
    CHvInvokeDispatcher dispatcher;
    std::ofstream out(args.at(0));
    const Outputs listed = Call(dispatcher, u"LocalVolumeManager.Enumerate");
    for (const std::string& path : listed.lists.at("DevicePath__ARRAY")) out << path << "\n";
    return out ? 0 : 1;
}

TEST_F(LocalVolumeProcedures, AVolumeAddedToTheTableIsListedInAnotherProcess) {
    pal::volumetable::Volume added;
    added.guid = u"{c0a1b2c3-0000-4000-8000-000000000042}";
    added.fileSystem = u"NTFS";
    ASSERT_EQ(pal::volumetable::Update([&](pal::volumetable::Table& t) { EXPECT_EQ(t.Put(added), ""); }), "");
    const std::string file = RootPath() + "/listed.txt";
    korvo::test::ChildProcess child("list_volumes", {file});
    ASSERT_EQ(child.Wait(), 0);
    EXPECT_EQ(korvo::test::ReadText(file), Device(1) + "\n" + Device(2) + "\n" + Device(3) + "\n" + Device(4) + "\n" +
                                               Device(5) + "\n" + Device(42) + "\n");
}

}  // namespace
