#include "Pal/volumes/volumes.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <resapi.h>
#include <windows.h>

#include "Pal/hostroot/hostroot.h"
#include "Pal/textcodec/textcodec.h"
#include "Pal/volumetable/volumetable.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using pal::volumes::VolumeCall;
using pal::volumetable::Volume;

std::string U(const std::u16string& text) {
    return pal::textcodec::Utf16ToUtf8(text, pal::textcodec::BadInput::Replace).text;
}

constexpr char16_t kSystem[] = u"{c0a1b2c3-0000-4000-8000-000000000001}";
constexpr char16_t kData[] = u"{c0a1b2c3-0000-4000-8000-000000000005}";
constexpr char16_t kCd[] = u"{c0a1b2c3-0000-4000-8000-000000000006}";
constexpr char16_t kHidden[] = u"{c0a1b2c3-0000-4000-8000-000000000007}";

std::u16string VolumeName(const char16_t* guid) { return u"\\\\?\\Volume" + std::u16string(guid) + u"\\"; }

class Volumes : public ::testing::Test {
protected:
    Volumes() { fs::create_directories(pal::hostroot::Drive('D') + "/VMs"); }
    ~Volumes() override { pal::volumes::ClearFaults(); }

    // 0 and the name, or the error.
    static DWORD NameOf(const std::u16string& mountPoint, std::u16string& name, DWORD size = MAX_PATH) {
        WCHAR buffer[MAX_PATH] = {};
        SetLastError(0);
        if (!GetVolumeNameForVolumeMountPointW(mountPoint.c_str(), buffer, size)) return GetLastError();
        name = buffer;
        return 0;
    }

    // What GetVolumeNameForVolumeMountPointW answers for a mount point: the
    // name, or the error.
    struct NameCase {
        std::u16string mountPoint;
        DWORD error;
        std::u16string name;
    };
    static void CheckNames(const std::vector<NameCase>& cases) {
        for (const auto& c : cases) {
            SCOPED_TRACE(U(c.mountPoint));
            std::u16string name;
            EXPECT_EQ(NameOf(c.mountPoint, name), c.error);
            if (c.error == 0) {
                EXPECT_EQ(name, c.name);
            }
        }
    }

    static void Put(Volume volume) {
        ASSERT_EQ(pal::volumetable::Update([&](pal::volumetable::Table& t) { EXPECT_EQ(t.Put(volume), ""); }), "");
    }
    static Volume Make(const char16_t* guid, std::vector<std::u16string> mounts, std::uint32_t device = 0) {
        Volume v;
        v.guid = guid;
        v.mountPaths = std::move(mounts);
        v.fileSystem = u"NTFS";
        v.device = device;
        return v;
    }
    // A host like the sample one: C: (device 2), the data volume at E:\ and
    // C:\Mounts\Data\ (device 5), a CD drive F: without media, a volume
    // without mount path.
    void SampleVolumes() {
        fs::create_directories(pal::hostroot::Drive('C') + "/Mounts/Data/VMs");
        fs::create_directories(pal::hostroot::Drive('E'));
        fs::create_directories(pal::hostroot::Drive('F'));
        Put(Make(kSystem, {u"C:\\"}, 2));
        Put(Make(kData, {u"E:\\", u"C:\\Mounts\\Data\\"}, 5));
        Volume cd = Make(kCd, {u"F:\\"});
        cd.fileSystem.clear();
        cd.driveType = DRIVE_CDROM;
        cd.media = false;
        Put(cd);
        Put(Make(kHidden, {}, 7));
    }

    korvo::test::ScopedHostRoot root_;
};

TEST_F(Volumes, MountPointsResolveToTheirDrivesUniqueName) {
    std::u16string c;
    std::u16string d;
    ASSERT_EQ(NameOf(u"C:\\", c), 0u);
    ASSERT_EQ(NameOf(u"d:\\", d), 0u);
    EXPECT_EQ(c.rfind(u"\\\\?\\Volume{", 0), 0u) << U(c);
    EXPECT_EQ(c.back(), u'\\');
    EXPECT_NE(c, d);

    CheckNames({
        {u"\\\\?\\D:\\", 0, d},
        {d, 0, d},  // a unique name names itself
        {u"Q:\\", ERROR_FILE_NOT_FOUND, u""},
        {u"\\\\?\\Volume{00000000-0000-0000-0000-000000000000}\\", ERROR_FILE_NOT_FOUND, u""},
        {u"D:", ERROR_INVALID_PARAMETER, u""},
        {u"\\\\server\\share\\", ERROR_INVALID_PARAMETER, u""},
        {u"D:\\VMs\\", ERROR_NOT_A_REPARSE_POINT, u""},
        {u"D:\\Missing\\", ERROR_FILE_NOT_FOUND, u""},
    });

    std::u16string name;
    EXPECT_EQ(NameOf(u"C:\\", name, static_cast<DWORD>(c.size())), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));
}

TEST_F(Volumes, MountFoldersAndDevicesNameTheVolumesOfTheTable) {
    SampleVolumes();
    Put(Make(u"{c0a1b2c3-0000-4000-8000-000000000008}", {u"G:\\", u"C:\\Mounts\\Gone\\"}));
    fs::create_directories(pal::hostroot::Drive('C') + "/Mounts/Plain");
    CheckNames({
        {u"C:\\", 0, VolumeName(kSystem)},
        {u"E:\\", 0, VolumeName(kData)},
        {u"C:\\Mounts\\Data\\", 0, VolumeName(kData)},
        {u"c:\\MOUNTS\\data\\", 0, VolumeName(kData)},
        {u"\\\\?\\C:\\Mounts\\Data\\", 0, VolumeName(kData)},
        {u"\\\\?\\VOLUME{C0A1B2C3-0000-4000-8000-000000000005}\\", 0, VolumeName(kData)},
        {VolumeName(kHidden), 0, VolumeName(kHidden)},
        {u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume5\\", 0, VolumeName(kData)},
        {u"\\\\?\\globalroot\\device\\harddiskvolume2\\", 0, VolumeName(kSystem)},
        {u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume7\\", 0, VolumeName(kHidden)},
        {u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume5", ERROR_INVALID_PARAMETER, u""},
        {u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume05\\", ERROR_FILE_NOT_FOUND, u""},
        {u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume9\\", ERROR_FILE_NOT_FOUND, u""},
        {u"C:\\Mounts\\Data", ERROR_INVALID_PARAMETER, u""},
        {u"C:\\Mounts\\", ERROR_NOT_A_REPARSE_POINT, u""},
        {u"C:\\Mounts\\Plain\\", ERROR_NOT_A_REPARSE_POINT, u""},
        {u"C:\\Mounts\\Gone\\", ERROR_FILE_NOT_FOUND, u""},  // in the table, but not there
        {u"G:\\", ERROR_FILE_NOT_FOUND, u""},
    });
    EXPECT_EQ(pal::volumes::UniqueNameOfDrive(u'e'), VolumeName(kData));
    EXPECT_EQ(pal::volumes::UniqueNameOfDrive(u'G'), VolumeName(u"{c0a1b2c3-0000-4000-8000-000000000008}"))
        << "the table's volume of a drive, whether or not the drive exists";
}

TEST_F(Volumes, TheSearchListsTheTableThenTheDrivesNoVolumeIsMountedAt) {
    fs::create_directories(pal::hostroot::Drive('H'));
    Put(Make(kData, {u"D:\\"}));
    Put(Make(kHidden, {}));
    Put(Make(kCd, {u"G:\\"}));  // no drive G: the volume is still there
    const std::vector<std::u16string> expected = {VolumeName(kData), VolumeName(kHidden), VolumeName(kCd),
                                                  pal::volumes::UniqueNameOfDrive(u'C'),
                                                  pal::volumes::UniqueNameOfDrive(u'H')};

    WCHAR buffer[MAX_PATH] = {};
    HANDLE search = FindFirstVolumeW(buffer, MAX_PATH);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    std::vector<std::u16string> names = {buffer};
    SetLastError(0);
    EXPECT_FALSE(FindNextVolumeW(search, buffer, 10));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));
    while (FindNextVolumeW(search, buffer, MAX_PATH)) names.push_back(buffer);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
    EXPECT_EQ(names, expected) << "a short buffer skips nothing";
    EXPECT_TRUE(FindVolumeClose(search));
    EXPECT_FALSE(FindVolumeClose(search));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(FindNextVolumeW(search, buffer, MAX_PATH));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

    pal::volumes::InjectFault(VolumeCall::FindFirst, ERROR_ACCESS_DENIED, 1);
    EXPECT_EQ(FindFirstVolumeW(buffer, MAX_PATH), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    search = FindFirstVolumeW(buffer, MAX_PATH);
    ASSERT_NE(search, INVALID_HANDLE_VALUE) << "the fault was used up";
    EXPECT_TRUE(FindVolumeClose(search));
}

TEST_F(Volumes, PathNamesAreTheMountPathsThatAreThereAsAMultiString) {
    SampleVolumes();
    const auto Names = [](const std::u16string& volume, std::u16string& list, DWORD size = 4096) -> DWORD {
        std::vector<WCHAR> buffer(4096, u'#');
        DWORD length = 0;
        SetLastError(0);
        const BOOL ok = GetVolumePathNamesForVolumeNameW(volume.c_str(), buffer.data(), size, &length);
        list.assign(buffer.data(), ok ? length : 0);
        return ok ? 0 : GetLastError() | (length << 16);
    };
    std::u16string list;
    ASSERT_EQ(Names(VolumeName(kData), list), 0u);
    EXPECT_EQ(list, std::u16string(u"E:\\\0C:\\Mounts\\Data\\\0\0", 21));
    EXPECT_EQ(Names(VolumeName(kData), list, 20), ERROR_MORE_DATA | (21u << 16)) << "the length it needs";
    DWORD length = 0;
    EXPECT_FALSE(GetVolumePathNamesForVolumeNameW(VolumeName(kData).c_str(), nullptr, 0, &length));
    EXPECT_EQ(length, 21u);
    ASSERT_EQ(Names(u"\\\\?\\Volume{C0A1B2C3-0000-4000-8000-000000000005}\\", list), 0u);
    EXPECT_EQ(list.size(), 21u);

    ASSERT_EQ(Names(VolumeName(kHidden), list), 0u);
    EXPECT_EQ(list, std::u16string(1, u'\0')) << "no mount path: the final NUL alone";
    fs::remove_all(pal::hostroot::Drive('C') + "/Mounts/Data");
    ASSERT_EQ(Names(VolumeName(kData), list), 0u);
    EXPECT_EQ(list, std::u16string(u"E:\\\0\0", 5)) << "a mount folder that is not there is no mount path";

    std::u16string noSlash = VolumeName(kData);
    noSlash.pop_back();
    EXPECT_EQ(Names(noSlash, list) & 0xFFFF, static_cast<DWORD>(ERROR_INVALID_NAME));
    EXPECT_EQ(Names(u"E:\\", list) & 0xFFFF, static_cast<DWORD>(ERROR_INVALID_NAME));
    EXPECT_EQ(Names(u"\\\\?\\Volume{00000000-0000-0000-0000-000000000000}\\", list) & 0xFFFF,
              static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(Volumes, InformationNeedsMediaAndAFileSystem) {
    SampleVolumes();
    Volume raw = Make(u"{c0a1b2c3-0000-4000-8000-000000000009}", {});
    raw.fileSystem.clear();
    Put(raw);

    WCHAR label[MAX_PATH] = {u'#'};
    WCHAR fileSystem[64] = {};
    DWORD serial = 0, longest = 0, flags = 0;
    ASSERT_TRUE(
        GetVolumeInformationW(u"C:\\Mounts\\Data\\", label, MAX_PATH, &serial, &longest, &flags, fileSystem, 64));
    EXPECT_EQ(std::u16string(label), u"");
    EXPECT_EQ(std::u16string(fileSystem), u"NTFS");
    EXPECT_EQ(serial, 0xc0a1b2c3u);
    EXPECT_EQ(longest, 255u);
    EXPECT_NE(flags & FILE_UNICODE_ON_DISK, 0u);

    const struct {
        std::u16string root;
        DWORD fileSystemSize;
        DWORD error;
    } cases[] = {
        {VolumeName(kData), 64, 0},
        {u"E:\\", 5, 0},
        {u"E:\\", 4, ERROR_BAD_LENGTH},
        {u"F:\\", 64, ERROR_NOT_READY},
        {VolumeName(kCd), 64, ERROR_NOT_READY},
        {u"\\\\?\\Volume{c0a1b2c3-0000-4000-8000-000000000009}\\", 64, ERROR_UNRECOGNIZED_VOLUME},
        {u"Q:\\", 64, ERROR_FILE_NOT_FOUND},
        {u"E:", 64, ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(U(c.root));
        SetLastError(0);
        const BOOL ok = GetVolumeInformationW(c.root.c_str(), nullptr, 0, nullptr, nullptr, nullptr, fileSystem,
                                              c.fileSystemSize);
        EXPECT_EQ(ok ? 0u : GetLastError(), c.error);
    }
}

// `df` of a host folder: {size, avail} in bytes.
std::pair<ULONGLONG, ULONGLONG> Df(const std::string& folder) {
    const std::string out = korvo::test::RunTool("df -B1 --output=size,avail '" + folder + "' | tail -1");
    unsigned long long size = 0, avail = 0;
    std::sscanf(out.c_str(), "%llu %llu", &size, &avail);
    return {size, avail};
}

TEST_F(Volumes, FreeSpaceIsThatOfTheFileSystemOfTheFolder) {
    SampleVolumes();
    const struct {
        std::u16string folder;
        std::string hostFolder;
    } cases[] = {
        {u"D:\\", pal::hostroot::Drive('D')},
        {u"C:\\Mounts\\Data\\VMs", pal::hostroot::Drive('C') + "/Mounts/Data/VMs"},
        {VolumeName(kData), pal::hostroot::Drive('E')},                   // its first mount path
        {u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume7\\", root_.Path()},  // no mount path: the host root's
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(U(c.folder));
        // Other processes write to the same file system, so the space free
        // may move both ways around one call: the call is repeated until df
        // before and after it brackets its answer.
        bool bracketed = false;
        for (int attempt = 0; attempt < 50 && !bracketed; ++attempt) {
            const auto before = Df(c.hostFolder);
            ULARGE_INTEGER available{}, total{}, free{};
            ASSERT_TRUE(GetDiskFreeSpaceExW(c.folder.c_str(), &available, &total, &free));
            const auto after = Df(c.hostFolder);
            EXPECT_EQ(total.QuadPart, before.first);
            EXPECT_GE(free.QuadPart, available.QuadPart);
            bracketed = available.QuadPart >= std::min(before.second, after.second) &&
                        available.QuadPart <= std::max(before.second, after.second);
        }
        EXPECT_TRUE(bracketed);
    }
    ULARGE_INTEGER total{};
    EXPECT_FALSE(GetDiskFreeSpaceExW(u"F:\\", nullptr, &total, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_READY));
    EXPECT_FALSE(GetDiskFreeSpaceExW(u"D:\\Missing\\Deeper", nullptr, &total, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    EXPECT_FALSE(GetDiskFreeSpaceExW(u"Q:\\", nullptr, &total, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

TEST_F(Volumes, DriveTypesAreTheTablesAndNoRootForWhatIsNoVolume) {
    SampleVolumes();
    for (UINT type = DRIVE_UNKNOWN; type <= DRIVE_RAMDISK; ++type) {
        const char16_t letter = static_cast<char16_t>(u'M' + type);
        fs::create_directories(pal::hostroot::Drive(static_cast<char>(letter)));
        Volume v = Make(u"{c0a1b2c3-0000-4000-8000-00000000010_}", {std::u16string(1, letter) + u":\\"});
        v.guid[36] = static_cast<char16_t>(u'0' + type);
        v.driveType = type;
        Put(v);
    }
    const struct {
        const char16_t* root;
        UINT type;
    } cases[] = {
        {u"M:\\", DRIVE_UNKNOWN},
        {u"N:\\", DRIVE_NO_ROOT_DIR},
        {u"O:\\", DRIVE_REMOVABLE},
        {u"P:\\", DRIVE_FIXED},
        {u"Q:\\", DRIVE_REMOTE},
        {u"R:\\", DRIVE_CDROM},
        {u"S:\\", DRIVE_RAMDISK},
        {u"F:\\", DRIVE_CDROM},
        {u"C:\\Mounts\\Data\\", DRIVE_FIXED},
        {u"\\\\?\\Volume{c0a1b2c3-0000-4000-8000-000000000105}\\", DRIVE_CDROM},
        {u"D:\\", DRIVE_FIXED},  // a drive of its own
        {u"C:", DRIVE_NO_ROOT_DIR},
        {u"C:\\Mounts\\", DRIVE_NO_ROOT_DIR},
        {u"T:\\", DRIVE_NO_ROOT_DIR},
        {nullptr, DRIVE_FIXED},  // the current directory's
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.root ? U(c.root) : "null");
        SetLastError(1234);
        EXPECT_EQ(GetDriveTypeW(c.root), c.type);
        EXPECT_EQ(GetLastError(), 1234u);
    }
}

TEST_F(Volumes, LogicalDrivesAreTheDrivesThatExist) {
    Put(Make(kData, {u"G:\\"}));  // a drive of the table without its folder is none
    EXPECT_EQ(GetLogicalDrives(), 12u) << "C: and D:";
    fs::create_directories(pal::hostroot::Drive('Z'));
    EXPECT_EQ(GetLogicalDrives(), 12u | (1u << 25));

    pal::volumes::InjectFault(VolumeCall::LogicalDrives, ERROR_NOT_ENOUGH_MEMORY, 1);
    SetLastError(0);
    EXPECT_EQ(GetLogicalDrives(), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
}

TEST_F(Volumes, ScriptedFailuresHitTheirVolumesCallsOnly) {
    SampleVolumes();
    Volume failing = Make(u"{c0a1b2c3-0000-4000-8000-00000000000a}", {});
    failing.failures = {{"information", ERROR_ACCESS_DENIED}, {"freespace", ERROR_NOT_READY}, {"pathnames", 87}};
    Put(failing);
    const std::u16string failingName = VolumeName(u"{c0a1b2c3-0000-4000-8000-00000000000a}");

    const auto Information = [](const std::u16string& root) -> DWORD {
        SetLastError(0);
        return GetVolumeInformationW(root.c_str(), nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0) ? 0
                                                                                                      : GetLastError();
    };
    const auto FreeSpace = [](const std::u16string& root) -> DWORD {
        ULARGE_INTEGER total{};
        SetLastError(0);
        return GetDiskFreeSpaceExW(root.c_str(), nullptr, &total, nullptr) ? 0 : GetLastError();
    };
    const auto PathNames = [](const std::u16string& volume) -> DWORD {
        WCHAR buffer[MAX_PATH];
        DWORD length = 0;
        SetLastError(0);
        return GetVolumePathNamesForVolumeNameW(volume.c_str(), buffer, MAX_PATH, &length) ? 0 : GetLastError();
    };

    // The table's failures, in every process of the host.
    EXPECT_EQ(Information(failingName), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(FreeSpace(failingName), static_cast<DWORD>(ERROR_NOT_READY));
    EXPECT_EQ(PathNames(failingName), 87u);

    // Injected faults, by a part of the volume's name or of the argument.
    pal::volumes::InjectFault(VolumeCall::Media, ERROR_NOT_READY, -1, u"C0A1B2C3-0000-4000-8000-000000000005");
    EXPECT_EQ(Information(u"C:\\Mounts\\Data\\"), static_cast<DWORD>(ERROR_NOT_READY));
    EXPECT_EQ(FreeSpace(u"E:\\"), static_cast<DWORD>(ERROR_NOT_READY));
    EXPECT_EQ(PathNames(VolumeName(kData)), 0u) << "media is not asked for the mount paths";
    EXPECT_EQ(Information(u"C:\\"), 0u);
    pal::volumes::InjectFault(VolumeCall::Media, 0, 0, u"C0A1B2C3-0000-4000-8000-000000000005");

    pal::volumes::InjectFault(VolumeCall::FreeSpace, ERROR_IO_DEVICE, 2, u"d:\\");
    EXPECT_EQ(FreeSpace(u"C:\\"), 0u);
    EXPECT_EQ(FreeSpace(u"D:\\VMs"), static_cast<DWORD>(ERROR_IO_DEVICE));
    EXPECT_EQ(FreeSpace(u"D:\\"), static_cast<DWORD>(ERROR_IO_DEVICE));
    EXPECT_EQ(FreeSpace(u"D:\\"), 0u) << "two calls failed";

    pal::volumes::InjectFault(VolumeCall::PathNames, ERROR_GEN_FAILURE, -1, std::u16string(kSystem));
    EXPECT_EQ(PathNames(VolumeName(kSystem)), static_cast<DWORD>(ERROR_GEN_FAILURE));
    EXPECT_EQ(PathNames(VolumeName(kData)), 0u);
    pal::volumes::ClearFaults();
    EXPECT_EQ(PathNames(VolumeName(kSystem)), 0u);
}

TEST_F(Volumes, TheClusterPathFunctionsAnswerFromTheSharedVolumesOfTheTable) {
    EXPECT_FALSE(ClusterIsPathOnSharedVolume(u"C:\\ClusterStorage\\Volume1\\a.vhdx")) << "no shared volume yet";
    Volume shared;
    shared.guid = u"{c0a1b2c3-0000-4000-8000-000000000031}";
    shared.mountPaths = {u"C:\\ClusterStorage\\Volume1\\"};
    shared.fileSystem = u"CSVFS";
    Put(shared);
    fs::create_directories(pal::hostroot::Drive('C') + "/ClusterStorage/Volume1/VMs");
    fs::create_directories(pal::hostroot::Drive('C') + "/ClusterStorage/Other");

    const struct {
        const char16_t* path;
        BOOL shared;
        const char16_t* mountPoint;
    } paths[] = {
        {u"C:\\ClusterStorage\\Volume1\\VMs\\a.vhdx", TRUE, u"C:\\ClusterStorage\\Volume1\\"},
        {u"c:/clusterstorage/VOLUME1/vms", TRUE, u"C:\\clusterstorage\\VOLUME1\\"},
        {u"C:\\ClusterStorage\\Volume1", TRUE, u"C:\\ClusterStorage\\Volume1\\"},
        {u"C:\\ClusterStorage\\Other\\a.vhdx", FALSE, u"C:\\"},
        {u"D:\\VMs\\a.vhdx", FALSE, u"D:\\"},
    };
    for (const auto& p : paths) {
        SCOPED_TRACE(U(p.path));
        SetLastError(ERROR_ACCESS_DENIED);
        EXPECT_EQ(ClusterIsPathOnSharedVolume(p.path), p.shared);
        EXPECT_EQ(GetLastError(), 0u);
        WCHAR buffer[MAX_PATH] = {};
        ASSERT_TRUE(ClusterGetVolumePathName(p.path, buffer, MAX_PATH));
        EXPECT_EQ(std::u16string(buffer), p.mountPoint);
    }
    EXPECT_EQ(pal::volumes::SharedVolumeMountOf(u"c:/clusterstorage/VOLUME1/vms"), u"C:\\ClusterStorage\\Volume1\\")
        << "the table's spelling";

    const struct {
        const char16_t* mountPoint;
        DWORD size;
        DWORD error;
    } names[] = {
        {u"C:\\ClusterStorage\\Volume1\\", MAX_PATH, 0},
        {u"c:\\clusterstorage\\volume1\\", MAX_PATH, 0},
        {u"C:\\ClusterStorage\\Volume1\\", 49, ERROR_FILENAME_EXCED_RANGE},
        {u"C:\\ClusterStorage\\Volume1", MAX_PATH, ERROR_INVALID_PARAMETER},
        {u"C:\\ClusterStorage\\Other\\", MAX_PATH, ERROR_NOT_FOUND},
        {u"D:\\", MAX_PATH, ERROR_NOT_FOUND},
        {u"Q:\\", MAX_PATH, ERROR_FILE_NOT_FOUND},
    };
    for (const auto& n : names) {
        SCOPED_TRACE(U(n.mountPoint));
        WCHAR buffer[MAX_PATH] = {};
        SetLastError(0);
        EXPECT_EQ(ClusterGetVolumeNameForVolumeMountPoint(n.mountPoint, buffer, n.size), n.error == 0);
        EXPECT_EQ(GetLastError(), n.error);
        if (n.error == 0) {
            EXPECT_EQ(std::u16string(buffer), VolumeName(u"{c0a1b2c3-0000-4000-8000-000000000031}"));
        }
    }

    // Callers that look the functions up by name find the same ones, also when
    // the module path holds a library of that name.
    const std::string modules = pal::HostRoot() + "/modules";
    fs::create_directories(modules);
    fs::copy_file(std::string(KORVO_BUILD_DIR) + "/modules/libclusapi.so", modules + "/libresutils.so");
    ::setenv("KORVO_MODULE_PATH", modules.c_str(), 1);
    HMODULE module = LoadLibraryW(u"resutils.dll");
    ::unsetenv("KORVO_MODULE_PATH");
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(module, "ClusterGetVolumeNameForVolumeMountPoint")),
              reinterpret_cast<void*>(&ClusterGetVolumeNameForVolumeMountPoint));
    EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(module, "ClusterIsPathOnSharedVolume")),
              reinterpret_cast<void*>(&ClusterIsPathOnSharedVolume));
    EXPECT_EQ(GetProcAddress(module, "OpenCluster"), nullptr) << "the file is not loaded";
}

}  // namespace
