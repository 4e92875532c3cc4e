#include "KorvoViDuzavivededSvc/volumes/cluster_volume.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <latch>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include "Basekit/logging/log_section.h"
#include "Basekit/logging/memory_receiver.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/win/osver/os_version.h"
#include "HostSim/cluster/cluster.h"
#include "HostSim/testing/hostsim_fixture.h"
#include "KorvoViDuzavivededSvc/dispatch/hv_dispatcher.h"
#include "KorvoViDuzavivededSvc/volumes/volumes_test_util.h"
#include "Pal/loader/loader.h"
#include "Pal/registry/registry_store.h"
#include "Pal/sysinfo/hostfacts.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using hostsim::wire::ClusterOp;
using hostsim::wire::ClusterReply;
using hostsim::wire::ClusterRequest;
using korvo::test::WhatOf;
using volumes_test::Arg;
using volumes_test::CliWarnings;
using volumes_test::Outputs;

std::string U(const std::u16string& text) { return util::WideToUtf8(text); }

// The resources of the cluster variant, in the cluster's order.
constexpr char16_t kDisk1[] = u"{5a1d0f3e-8c2b-4e61-9d7a-1b2c3d4e5f11}";  // the shared volume Volume1
constexpr char16_t kDisk2[] = u"{5a1d0f3e-8c2b-4e61-9d7a-1b2c3d4e5f12}";  // the clustered disk G:
constexpr char16_t kDisk3[] = u"{5a1d0f3e-8c2b-4e61-9d7a-1b2c3d4e5f13}";  // the shared volume Volume2
constexpr char kVolume1[] = "\\\\?\\Volume{c0a1b2c3-0000-4000-8000-000000000031}\\";
constexpr char kVolume2[] = "\\\\?\\Volume{c0a1b2c3-0000-4000-8000-000000000032}\\";
constexpr char kVolumeG[] = "\\\\?\\Volume{c0a1b2c3-0000-4000-8000-000000000021}\\";
constexpr char kVolumeD[] = "\\\\?\\Volume{c0a1b2c3-0000-4000-8000-000000000002}\\";

std::u16string KeyOf(const char16_t* id, const char16_t* subKey = u"") {
    return u"Resources\\" + std::u16string(id) + (*subKey ? u"\\" + std::u16string(subKey) : u"");
}

// Records as one line each: device path, mount point, drive type and owner.
std::vector<std::string> Lines(const win::cluster_volume::info_list& volumes) {
    std::vector<std::string> lines;
    for (const auto& v : volumes)
        lines.push_back(U(v->device_path) + " " + U(v->mount_point) + " " + U(v->drive_type) + " " + U(v->owner));
    return lines;
}

std::string Line(const char* device, const std::string& mount, const char* type, const char* owner) {
    return std::string(device) + " " + mount + " " + type + " " + owner;
}

const std::vector<std::string> kFixtureVolumes = {
    Line(kVolume1, "C:\\ClusterStorage\\Volume1\\", "DRIVE_CSV", "HV-HOST01"),
    Line(kVolumeG, "G:\\", "DRIVE_CLUSTER_DISK", "HV-HOST01"),
    Line(kVolume2, "C:\\ClusterStorage\\Volume2\\", "DRIVE_CSV", "HV-HOST02"),
};

std::string Dword(unsigned value) {
    char text[24];
    std::snprintf(text, sizeof text, "dword:%08x", value);
    return text;
}

// Makes the host a Windows Server of that version (GetOsVersionCode 0x0MmI01).
void UseWindowsServer(unsigned major, unsigned minor) {
    const std::string text =
        "Windows Registry Editor Version 5.00\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion]\r\n"
        "\"CurrentMajorVersionNumber\"=" +
        Dword(major) + "\r\n\"CurrentMinorVersionNumber\"=" + Dword(minor) +
        "\r\n\"CurrentBuildNumber\"=\"9600\"\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\ProductOptions]\r\n\"ProductType\"=\"ServerNT\"\r\n";
    std::string error;
    ASSERT_EQ(pal::registry::ImportRegText(text, &error), 0) << error;
    pal::sysinfo::ForgetHostFacts();
    win::testing::ResetOsVersionCaches();
}

// The pauses between attempts at opening a resource.
std::mutex g_pausesLock;
std::vector<std::uint32_t> g_pauses;
void RecordPause(std::uint32_t milliseconds) {
    std::lock_guard<std::mutex> lock(g_pausesLock);
    g_pauses.push_back(milliseconds);
}

// Bytes that python3 builds, from one expression each, with these helpers:
// multi(*strings) a multi-string, text(s) a NUL-ended text, dvi(count, *guids)
// the volume list of a clustered disk.
std::vector<std::string> PythonBytes(const std::string& folder, const std::vector<std::string>& expressions) {
    const std::string script = folder + "/values.py";
    std::ofstream out(script);
    out << "import struct, uuid\n"
           "def multi(*s): return b''.join(x.encode('utf-16-le') + b'\\0\\0' for x in s) + b'\\0\\0'\n"
           "def text(s): return s.encode('utf-16-le') + b'\\0\\0'\n"
           "def dvi(count, *guids):\n"
           "    b = struct.pack('<I', count) + bytes(28)\n"
           "    for g in guids: b += uuid.UUID(g).bytes_le + bytes(24)\n"
           "    return b\n";
    for (const auto& e : expressions) out << "print((" << e << ").hex())\n";
    out.close();
    std::vector<std::string> values;
    std::string line;
    std::istringstream lines(korvo::test::RunTool("python3 '" + script + "'"));
    while (std::getline(lines, line)) {
        std::string bytes;
        for (std::size_t i = 0; i + 1 < line.size(); i += 2)
            bytes.push_back(static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16)));
        values.push_back(bytes);
    }
    return values;
}

// The cluster variant of the sample host on Windows Server 2012 R2 (0x60301).
class ClusterVolumes : public hostsim::testing::HostSimTest {
protected:
    hostsim::testing::PrivateHost::Options HostOptions() override {
        hostsim::testing::PrivateHost::Options options;
        options.cluster = hostsim::cluster::ClusterFixtureDir();
        return options;
    }

    void SetUp() override {
        HostSimTest::SetUp();
        UseWindowsServer(6, 3);
        ASSERT_EQ(win::GetOsVersionCode(), 0x60301u);
        g_pauses.clear();
        win::cluster::SetPause(&RecordPause);
    }

    void TearDown() override {
        win::cluster::SetPause(nullptr);
        HostSimTest::TearDown();
    }

    // The cluster as the fixture has it, after a test changed it.
    void ReloadCluster() { Sim().Engine().Cluster().LoadFixture(hostsim::cluster::ClusterFixtureDir(), RootPath()); }

    ClusterReply Script(ClusterRequest q) {
        ClusterReply reply;
        EXPECT_EQ(Wmi().Cluster(q, reply), 0);
        EXPECT_EQ(reply.error, 0u) << static_cast<int>(q.op) << " " << U(q.name) << U(q.path);
        return reply;
    }
    void SetValue(const std::u16string& key, const char16_t* name, std::uint32_t type, const std::string& bytes) {
        ClusterRequest q;
        q.op = ClusterOp::SetValue;
        q.path = key;
        q.value = name;
        q.type = type;
        q.data = bytes;
        Script(q);
    }
    void SetText(const std::u16string& key, const char16_t* name, const std::u16string& text) {
        std::string bytes;
        for (char16_t c : text + u'\0') bytes += {static_cast<char>(c & 0xFF), static_cast<char>(c >> 8)};
        SetValue(key, name, 1, bytes);
    }
    void RemoveValue(const std::u16string& key, const char16_t* name) {
        ClusterRequest q;
        q.op = ClusterOp::RemoveValue;
        q.path = key;
        q.value = name;
        Script(q);
    }
    void SetState(const char16_t* resource, std::int32_t state) {
        ClusterRequest q;
        q.op = ClusterOp::SetResourceState;
        q.name = resource;
        q.number = static_cast<std::uint32_t>(state);
        Script(q);
    }
    void FailOpen(const char16_t* resource, std::uint32_t times) {
        ClusterRequest q;
        q.op = ClusterOp::FailOpenResource;
        q.name = resource;
        q.count = times;
        q.number = ERROR_RESOURCE_NOT_FOUND;
        Script(q);
    }
    // The shared volumes' VolumeNames in the form of Windows 6.1 (the folder from the third token).
    void UseWindows61VolumeNames() {
        const auto values = PythonBytes(RootPath(), {"multi('x y Volume1')", "multi('x y Volume2')"});
        SetValue(KeyOf(kDisk1), u"VolumeNames", 7, values[0]);
        SetValue(KeyOf(kDisk3), u"VolumeNames", 7, values[1]);
    }
};

TEST_F(ClusterVolumes, TwoSharedVolumesAndAClusteredDiskInResourceOrderOnEitherWindows) {
    CHvInvokeDispatcher dispatcher;
    const struct {
        unsigned minor;
        const char* what;
    } windows[] = {{3, "the volume GUID from the last token"}, {1, "the folder's device from resutils.dll"}};
    for (const auto& w : windows) {
        SCOPED_TRACE(w.what);
        UseWindowsServer(6, w.minor);
        if (w.minor == 1) UseWindows61VolumeNames();
        logging::scoped_log_capture_t capture;
        const Outputs out = volumes_test::Call(dispatcher, u"ClusterVolumeManager.Enumerate");
        EXPECT_TRUE(CliWarnings(capture).empty()) << capture.text();

        // Read back by an outside reader of the document.
        const std::string file = RootPath() + "/enumerate.xml";
        std::ofstream(file) << out.xml;
        korvo::test::RunTool("xmllint --noout '" + file + "'");
        auto items = [&](const std::string& list) {
            return korvo::test::RunTool("xmllint --xpath '/OutputArguments/" + list + "/child/@value' '" + file +
                                        "' | tr -d '\\n'");
        };
        EXPECT_EQ(korvo::test::RunTool("xmllint --xpath 'name(/OutputArguments/*[7])' '" + file + "'"),
                  "Owner__ARRAY\n");
        EXPECT_EQ(items("DevicePath__ARRAY"),
                  std::string(" value=\"") + kVolume1 + "\" value=\"" + kVolumeG + "\" value=\"" + kVolume2 + "\"");
        EXPECT_EQ(items("MountPoint__ARRAY"),
                  " value=\"C:\\ClusterStorage\\Volume1\\\" value=\"G:\\\" value=\"C:\\ClusterStorage\\Volume2\\\"");
        EXPECT_EQ(items("FileSystemType__ARRAY"), " value=\"CSVFS\" value=\"NTFS\" value=\"CSVFS\"");
        EXPECT_EQ(items("DriveType__ARRAY"), " value=\"DRIVE_CSV\" value=\"DRIVE_CLUSTER_DISK\" value=\"DRIVE_CSV\"");
        EXPECT_EQ(items("Owner__ARRAY"), " value=\"HV-HOST01\" value=\"HV-HOST01\" value=\"HV-HOST02\"");
        for (const char* list : {"FreeSpace__ARRAY", "Size__ARRAY"}) {
            ASSERT_EQ(out.lists.at(list).size(), 3u) << list;
            for (const auto& n : out.lists.at(list)) EXPECT_GT(std::stoull(n), 0u) << list;
        }
    }
}

TEST_F(ClusterVolumes, FindByDevicePathAnswersOneVolumeWithItsOwnerOrNotFound) {
    CHvInvokeDispatcher dispatcher;
    const Outputs found = volumes_test::Call(dispatcher, u"ClusterVolumeManager.FindByDevicePath",
                                             Arg("DevicePath", kVolume2));
    EXPECT_EQ(found.names, (std::vector<std::string>{"DevicePath", "MountPoint", "FileSystemType", "DriveType",
                                                     "FreeSpace", "Size", "Owner"}));
    EXPECT_EQ(found.values.at("MountPoint"), "C:\\ClusterStorage\\Volume2\\");
    EXPECT_EQ(found.values.at("Owner"), "HV-HOST02");
    EXPECT_EQ(found.values.at("DriveType"), "DRIVE_CSV");

    std::string upper = kVolume2;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return c == 'c' ? 'C' : c; });
    std::string noSlash = kVolume2;
    noSlash.pop_back();
    for (const std::string& path : {upper, noSlash, std::string("C:\\ClusterStorage\\Volume2\\")}) {
        const Outputs missing = volumes_test::Call(dispatcher, u"ClusterVolumeManager.FindByDevicePath",
                                                   Arg("DevicePath", path));
        EXPECT_EQ(missing.names, std::vector<std::string>{"NotFound"}) << path;
        EXPECT_EQ(missing.values.at("NotFound"), "true");
    }
    const std::string what = WhatOf([&] { volumes_test::Call(dispatcher, u"ClusterVolumeManager.FindByDevicePath"); });
    EXPECT_NE(what.find("Failed to retrieve value of the unicode attribute 'DevicePath'."), std::string::npos) << what;
    EXPECT_EQ(volumes_test::Call(dispatcher, u"ClusterVolumeManager.IsClusterRolePresent").values.at("Result"), "true");
}

TEST_F(ClusterVolumes, DatabaseValuesAsTheirWritersBuildThem) {
    constexpr char kGuid1[] = "c0a1b2c3-0000-4000-8000-000000000031";
    const std::string g1 = kGuid1;
    const std::string skipDisk1 = "Failed to enumerate cluster resource with <index = 1>: Skipping it";
    struct Edit {
        std::u16string key;
        const char16_t* name;
        std::string python;  // empty: the value is removed
    };
    const struct {
        const char* what;
        std::vector<Edit> edits;
        std::vector<std::string> volumes;   // in place of Volume1's record (or of G:'s)
        std::vector<std::string> warnings;  // among the warnings, in this order
    } cases[] = {
        {"five tokens: t5 the GUID, t4 the folder",
         {{KeyOf(kDisk1), u"VolumeNames", "multi('t1 t2 t3 t4 t5')"}},
         {Line("\\\\?\\Volume{t5}\\", "C:\\ClusterStorage\\t4\\", "DRIVE_CSV", "HV-HOST01")},
         {"Failed to get size and free space for volume '\\\\?\\Volume{t5}\\' (win errcode: 00000057)"}},
        {"two spaces in a folder kept, empty tokens before it dropped, a final space no token",
         {{KeyOf(kDisk1), u"VolumeNames", "multi('a b c My  Folder " + g1 + "', 'a b c  Lead " + g1 + " ')"}},
         {Line(kVolume1, "C:\\ClusterStorage\\My  Folder\\", "DRIVE_CSV", "HV-HOST01"),
          Line(kVolume1, "C:\\ClusterStorage\\Lead\\", "DRIVE_CSV", "HV-HOST01")},
         {}},
        {"four tokens: that resource lost after the string before",
         {{KeyOf(kDisk1), u"VolumeNames", "multi('a b c Volume1 " + g1 + "', 't1 t2 t3 t4')"}},
         {Line(kVolume1, "C:\\ClusterStorage\\Volume1\\", "DRIVE_CSV", "HV-HOST01")},
         {skipDisk1, "Failed to parse cluster resource registry value <VolumeNames>: Unexpected format"}},
        {"VolumeNames of 8,192 bytes read whole",
         {{KeyOf(kDisk1), u"VolumeNames", "multi('a b c Volume1 " + g1 + "').ljust(8192, b'\\0')"}},
         {Line(kVolume1, "C:\\ClusterStorage\\Volume1\\", "DRIVE_CSV", "HV-HOST01")},
         {}},
        {"VolumeNames of 8,193 bytes",
         {{KeyOf(kDisk1), u"VolumeNames", "multi('a b c Volume1 " + g1 + "').ljust(8193, b'\\0')"}},
         {},
         {skipDisk1, "Failed to query registry key 'VolumeNames' value"}},
        {"SharedVolumeStates of 8,193 bytes",
         {{KeyOf(kDisk1), u"SharedVolumeStates", "text('1').ljust(8193, b'\\0')"}},
         {},
         {skipDisk1, "Failed to query registry key 'SharedVolumeStates' value"}},
        {"SharedVolumeStates \"0\": a clustered disk",
         {{KeyOf(kDisk1), u"SharedVolumeStates", "text('0')"},
          {KeyOf(kDisk1, u"Parameters"), u"DiskVolumeInfo", "dvi(1, '" + g1 + "')"}},
         {Line(kVolume1, "C:\\ClusterStorage\\Volume1\\", "DRIVE_CLUSTER_DISK", "HV-HOST01")},
         {}},
        {"SharedVolumeStates missing: a clustered disk",
         {{KeyOf(kDisk1), u"SharedVolumeStates", ""},
          {KeyOf(kDisk1, u"Parameters"), u"DiskVolumeInfo", "dvi(1, '" + g1 + "')"}},
         {Line(kVolume1, "C:\\ClusterStorage\\Volume1\\", "DRIVE_CLUSTER_DISK", "HV-HOST01")},
         {}},
        {"SharedVolumeStates \"0\" without parameters",
         {{KeyOf(kDisk1), u"SharedVolumeStates", "text('0')"}},
         {},
         {"Failed to open resource parameters key for read"}},
        {"SharedVolumeStates \"1\" without VolumeNames: a clustered disk",
         {{KeyOf(kDisk1), u"SharedVolumeStates", "text('1')"},
          {KeyOf(kDisk1), u"VolumeNames", ""},
          {KeyOf(kDisk1, u"Parameters"), u"DiskVolumeInfo", "dvi(1, '" + g1 + "')"}},
         {Line(kVolume1, "C:\\ClusterStorage\\Volume1\\", "DRIVE_CLUSTER_DISK", "HV-HOST01")},
         {}},
        {"DiskVolumeInfo of two entries at 32 and 72",
         {{KeyOf(kDisk2, u"Parameters"), u"DiskVolumeInfo",
           "dvi(2, 'c0a1b2c3-0000-4000-8000-000000000021', 'c0a1b2c3-0000-4000-8000-000000000002')"}},
         {Line(kVolumeG, "G:\\", "DRIVE_CLUSTER_DISK", "HV-HOST01"),
          Line(kVolumeD, "D:\\", "DRIVE_CLUSTER_DISK", "HV-HOST01")},
         {}},
        {"a third entry past the returned bytes",
         {{KeyOf(kDisk2, u"Parameters"), u"DiskVolumeInfo",
           "dvi(3, 'c0a1b2c3-0000-4000-8000-000000000021', 'c0a1b2c3-0000-4000-8000-000000000002')[:88]"}},
         {Line(kVolumeG, "G:\\", "DRIVE_CLUSTER_DISK", "HV-HOST01"),
          Line(kVolumeD, "D:\\", "DRIVE_CLUSTER_DISK", "HV-HOST01")},
         {}},
        {"DiskVolumeInfo of 65,537 bytes",
         {{KeyOf(kDisk2, u"Parameters"), u"DiskVolumeInfo",
           "dvi(1, 'c0a1b2c3-0000-4000-8000-000000000021').ljust(65537, b'\\0')"}},
         {},
         {"Failed to get 'DiskVolumeInfo' value (win error: 000000ea)"}},
    };
    std::vector<std::string> expressions;
    for (const auto& c : cases)
        for (const auto& e : c.edits) expressions.push_back(e.python.empty() ? "b''" : e.python);
    const std::vector<std::string> bytes = PythonBytes(RootPath(), expressions);
    ASSERT_EQ(bytes.size(), expressions.size());

    std::size_t next = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ReloadCluster();
        bool onDisk2 = false;
        for (const auto& e : c.edits) {
            onDisk2 = e.key.find(kDisk2) != std::u16string::npos;
            if (e.python.empty())
                RemoveValue(e.key, e.name);
            else
                SetValue(e.key, e.name, 3, bytes[next]);
            ++next;
        }
        std::vector<std::string> expected = kFixtureVolumes;
        const auto at = expected.erase(expected.begin() + (onDisk2 ? 1 : 0));
        expected.insert(at, c.volumes.begin(), c.volumes.end());

        logging::scoped_log_capture_t capture;
        EXPECT_EQ(Lines(*win::cluster_volume::Enumerate(false)), expected);
        const std::string text = capture.text();
        std::size_t from = 0;
        for (const auto& w : c.warnings) {
            const auto found = text.find(w, from);
            EXPECT_NE(found, std::string::npos) << w << "\n" << text;
            from = found == std::string::npos ? from : found;
        }
        if (c.warnings.empty()) {
            EXPECT_TRUE(CliWarnings(capture).empty()) << text;
        }
    }
}

TEST_F(ClusterVolumes, TheTypeNameIsTheCommonOrTheLocalisedOneExactly) {
    const std::u16string types = u"ResourceTypes\\Physical Disk";
    SetText(types, u"Name", u"Physikalischer Datentr\u00e4ger");
    SetText(KeyOf(kDisk1), u"Type", u"Physikalischer Datentr\u00e4ger");
    SetText(KeyOf(kDisk3), u"Type", u"physical disk");
    logging::scoped_log_capture_t capture;
    EXPECT_EQ(Lines(*win::cluster_volume::Enumerate(false)),
              (std::vector<std::string>{kFixtureVolumes[0], kFixtureVolumes[1]}))
        << "the localised name and the common one match, another case does not";
    EXPECT_TRUE(CliWarnings(capture).empty()) << capture.text();

    const std::string forcing =
        "Failed to resolve locale resource name for common resource name 'Physical Disk': Forcing specified common "
        "name";
    ReloadCluster();
    SetText(types, u"Name", u"");
    capture.receiver().clear();
    EXPECT_EQ(Lines(*win::cluster_volume::Enumerate(true)), kFixtureVolumes);
    EXPECT_EQ(CliWarnings(capture), std::vector<std::string>{forcing}) << "also when quiet";

    RemoveValue(types, u"Name");
    capture.receiver().clear();
    EXPECT_EQ(Lines(*win::cluster_volume::Enumerate(true)), kFixtureVolumes);
    EXPECT_EQ(CliWarnings(capture), std::vector<std::string>{forcing}) << "a missing name is an empty one";
}

TEST_F(ClusterVolumes, ResourcesOfflineOrFailedAddNothingSilently) {
    SetState(u"Cluster Disk 1", 3);
    SetState(u"Cluster Disk 3", 4);
    logging::scoped_log_capture_t capture;
    EXPECT_EQ(Lines(*win::cluster_volume::Enumerate(false)), std::vector<std::string>{kFixtureVolumes[1]});
    EXPECT_TRUE(CliWarnings(capture).empty()) << capture.text();
}

TEST_F(ClusterVolumes, AResourceOpenedAtTheThirdAttemptIsListedAndOneThatNeverOpensIsSkipped) {
    const std::string retrying = "Failed to open cluster resource 'Cluster Disk 1'. Retrying...";
    const struct {
        std::uint32_t failures;
        bool quiet;
        std::vector<std::string> volumes;
        std::vector<std::string> warnings;  // the first ones, all but the reason of the skipping
    } cases[] = {
        {2, false, kFixtureVolumes, {retrying, retrying}},
        {3,
         false,
         {kFixtureVolumes[1], kFixtureVolumes[2]},
         {retrying, retrying, retrying, "Failed to enumerate cluster resource with <index = 1>: Skipping it"}},
        {3, true, {kFixtureVolumes[1], kFixtureVolumes[2]}, {retrying, retrying, retrying}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.failures) + (c.quiet ? " quiet" : ""));
        FailOpen(u"Cluster Disk 1", c.failures);
        g_pauses.clear();
        logging::scoped_log_capture_t capture;
        EXPECT_EQ(Lines(*win::cluster_volume::Enumerate(c.quiet)), c.volumes);
        EXPECT_EQ(g_pauses, (std::vector<std::uint32_t>{325, 325}));
        std::vector<std::string> warnings = CliWarnings(capture);
        const bool skippedLoudly = c.failures == 3 && !c.quiet;
        if (skippedLoudly) {
            ASSERT_EQ(warnings.size(), c.warnings.size() + 1) << capture.text();
            EXPECT_NE(capture.text().find(">>  |Failed to open cluster resource 'Cluster Disk 1'.\n"), std::string::npos)
                << "the reason after the skipping: " << capture.text();
            warnings.pop_back();
        }
        EXPECT_EQ(warnings, c.warnings) << capture.text();
    }
}

TEST_F(ClusterVolumes, AResourceTheEnumerationCannotNameIsSkipped) {
    ClusterRequest q;
    q.op = ClusterOp::FailEnumeration;
    q.count = 2;
    q.number = ERROR_INVALID_DATA;
    Script(q);
    logging::scoped_log_capture_t capture;
    EXPECT_EQ(Lines(*win::cluster_volume::Enumerate(false)),
              (std::vector<std::string>{kFixtureVolumes[0], kFixtureVolumes[2]}));
    EXPECT_EQ(CliWarnings(capture),
              std::vector<std::string>{"Failed to enumerate cluster resource with <index = 2>: Skipping it"});
}

TEST_F(ClusterVolumes, ThePathOfAFileOnASharedVolumeHasThatVolumesFolderAsItsRoot) {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    CHvInvokeDispatcher dispatcher;
    const Outputs out = volumes_test::Call(dispatcher, u"HvVssGetNormalizedRootPath",
                                           Arg("Filename", "C:\\ClusterStorage\\Volume1\\VMs\\a.vhdx"));
    EXPECT_EQ(out.values.at("RootPath"), "C:\\ClusterStorage\\Volume1\\");
    EXPECT_EQ(volumes_test::Call(dispatcher, u"HvVssGetNormalizedRootPath", Arg("Filename", "G:\\VMs\\a.vhdx"))
                  .values.at("RootPath"),
              "G:\\");
    CoUninitialize();
}

// Enumerates twice, with args[1] appearing in between: the owners of each
// enumeration, one per line, into args[0] and args[2].
KORVO_TEST_CHILD(owners_twice) {
    CHvInvokeDispatcher dispatcher;
    for (std::size_t i : {0u, 2u}) {
        if (i == 2 && !korvo::test::WaitForFile(args.at(1))) return 2;
        const Outputs out = volumes_test::Call(dispatcher, u"ClusterVolumeManager.Enumerate");
        std::ofstream owners(args.at(i) + ".new");
        for (const auto& owner : out.lists.at("Owner__ARRAY")) owners << owner << "\n";
        owners.close();
        fs::rename(args.at(i) + ".new", args.at(i));
    }
    return 0;
}

TEST_F(ClusterVolumes, AnOwnerMovedIsSeenByAnotherProcesssNextCall) {
    const std::string first = RootPath() + "/first.txt";
    const std::string moved = RootPath() + "/moved";
    const std::string second = RootPath() + "/second.txt";
    korvo::test::ChildProcess child("owners_twice", {first, moved, second});
    ASSERT_TRUE(korvo::test::WaitForFile(first));
    EXPECT_EQ(korvo::test::ReadText(first), "HV-HOST01\nHV-HOST01\nHV-HOST02\n");
    ClusterRequest q;
    q.op = ClusterOp::MoveResource;
    q.name = u"Cluster Disk 3";
    q.value = u"HV-HOST01";
    Script(q);
    std::ofstream(moved) << "";
    ASSERT_EQ(child.Wait(), 0);
    EXPECT_EQ(korvo::test::ReadText(second), "HV-HOST01\nHV-HOST01\nHV-HOST01\n");
}

// On Windows 6.1 without resutils.dll (args[0] "module") or its entry
// ("entry"): the shared volumes are skipped with the loader's text (args[1]).
KORVO_TEST_CHILD(resutils_missing) {
    std::unique_ptr<pal::ScopedModuleRemoval> module;
    std::unique_ptr<pal::ScopedExportRemoval> entry;
    if (args.at(0) == "module")
        module = std::make_unique<pal::ScopedModuleRemoval>("resutils.dll");
    else
        entry = std::make_unique<pal::ScopedExportRemoval>("resutils.dll", "ClusterGetVolumeNameForVolumeMountPoint");
    logging::scoped_log_capture_t capture;
    const auto volumes = Lines(*win::cluster_volume::Enumerate(false));
    const std::string text = capture.text();
    std::fprintf(stderr, "%s\n", text.c_str());
    if (volumes != std::vector<std::string>{kFixtureVolumes[1]}) return 1;
    std::size_t skipped = 0;
    for (const char* index : {"<index = 1>", "<index = 3>"})
        skipped += text.find(std::string("Failed to enumerate cluster resource with ") + index + ": Skipping it") !=
                   std::string::npos;
    if (skipped != 2) return 2;
    std::size_t loaderTexts = 0;
    for (std::size_t at = text.find(args.at(1)); at != std::string::npos; at = text.find(args.at(1), at + 1))
        ++loaderTexts;
    return loaderTexts == 2 ? 0 : 3;
}

// Eight threads at once enumerate on Windows 6.1: resutils.dll is loaded once.
KORVO_TEST_CHILD(resutils_eight) {
    logging::scoped_log_capture_t capture;
    std::latch start(8);
    std::atomic<int> complete{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            start.arrive_and_wait();
            if (Lines(*win::cluster_volume::Enumerate(true)) == kFixtureVolumes) ++complete;
        });
    for (auto& t : threads) t.join();
    std::size_t loads = 0;
    for (const auto& line : capture.receiver().lines())
        loads += line.find("Loading resutils.dll ...") != std::string::npos;
    std::fprintf(stderr, "complete %d, loads %zu\n", complete.load(), loads);
    return complete == 8 && loads == 1 ? 0 : 1;
}

TEST_F(ClusterVolumes, OnWindows61TheResourceUtilitiesAreLoadedOnceOrTheSharedVolumesSkipped) {
    UseWindowsServer(6, 1);
    UseWindows61VolumeNames();
    const struct {
        std::vector<std::string> args;
    } missing[] = {
        {{"module", "Failed to load module resutils.dll"}},
        {{"entry", "Failed to load method 'ClusterGetVolumeNameForVolumeMountPoint' from resutils.dll"}},
    };
    for (const auto& m : missing) {
        korvo::test::ChildProcess child("resutils_missing", m.args);
        EXPECT_EQ(child.Wait(), 0) << m.args[0];
    }
    korvo::test::ChildProcess eight("resutils_eight");
    EXPECT_EQ(eight.Wait(), 0);
}

// On a node whose module path (args[0]) has no cluster API or a partial one:
// the three procedures fail with the loader's text (args[1]), the collector's
// enumeration is empty.
KORVO_TEST_CHILD(clusapi_missing) {
    ::setenv("KORVO_MODULE_PATH", args.at(0).c_str(), 1);
    CHvInvokeDispatcher dispatcher;
    int failed = 0;
    for (const char16_t* name : {u"ClusterVolumeManager.IsClusterRolePresent", u"ClusterVolumeManager.Enumerate",
                                 u"ClusterVolumeManager.FindByDevicePath"}) {
        const std::string what = korvo::test::ErrorOf(
            [&] { volumes_test::Call(dispatcher, name, Arg("DevicePath", kVolume1)); });
        std::fprintf(stderr, "%s\n", what.c_str());
        failed += what.find(args.at(1)) != std::string::npos;
    }
    return failed == 3 && win::cluster_volume::EnumerateNoThrow()->empty() ? 0 : 1;
}

TEST_F(ClusterVolumes, WithoutTheClusterApiOrOneOfItsEntriesTheProceduresFail) {
    korvo::test::ScopedHostRoot emptyFolder;
    const std::vector<std::string> cases[] = {
        {emptyFolder.Path(), "Failed to load module clusapi.dll"},
        {std::string(KORVO_BUILD_DIR) + "/modules-partial",
         "Failed to load method 'ClusterRegQueryValue' from clusapi.dll"},
    };
    for (const auto& args : cases) {
        korvo::test::ChildProcess child("clusapi_missing", args);
        EXPECT_EQ(child.Wait(), 0) << args[1];
    }
}

// The sample host itself is no cluster node.
class NoClusterNode : public hostsim::testing::HostSimTest {};

TEST_F(NoClusterNode, AnswersNoRoleNoVolumesAndNotFound) {
    CHvInvokeDispatcher dispatcher;
    EXPECT_EQ(volumes_test::Call(dispatcher, u"ClusterVolumeManager.IsClusterRolePresent").values.at("Result"),
              "false");
    logging::scoped_log_capture_t capture;
    const Outputs out = volumes_test::Call(dispatcher, u"ClusterVolumeManager.Enumerate");
    EXPECT_EQ(out.names,
              (std::vector<std::string>{"DevicePath__ARRAY", "MountPoint__ARRAY", "FileSystemType__ARRAY",
                                        "DriveType__ARRAY", "FreeSpace__ARRAY", "Size__ARRAY", "Owner__ARRAY"}));
    for (const auto& name : out.names) EXPECT_TRUE(out.lists.at(name).empty()) << name;
    EXPECT_EQ(CliWarnings(capture), std::vector<std::string>{"Failed to open cluster on localhost"});
    const Outputs find = volumes_test::Call(dispatcher, u"ClusterVolumeManager.FindByDevicePath",
                                            Arg("DevicePath", kVolume1));
    EXPECT_EQ(find.names, std::vector<std::string>{"NotFound"});
    EXPECT_EQ(find.values.at("NotFound"), "true");
    capture.receiver().clear();
    EXPECT_TRUE(win::cluster_volume::EnumerateNoThrow()->empty());
    EXPECT_TRUE(CliWarnings(capture).empty()) << "quiet";
}

}  // namespace
