#include "Pal/volumes/volumes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <resapi.h>
#include <windows.h>

#include "Pal/hostroot/hostroot.h"
#include "Pal/textcodec/textcodec.h"
#include "tests/support/test_support.h"

namespace {

std::string U(const std::u16string& text) {
    return pal::textcodec::Utf16ToUtf8(text, pal::textcodec::BadInput::Replace).text;
}

class Volumes : public ::testing::Test {
protected:
    Volumes() { std::filesystem::create_directories(pal::hostroot::Drive('D') + "/VMs"); }

    // 0 and the name, or the error.
    static DWORD NameOf(const std::u16string& mountPoint, std::u16string& name, DWORD size = MAX_PATH) {
        WCHAR buffer[MAX_PATH] = {};
        SetLastError(0);
        if (!GetVolumeNameForVolumeMountPointW(mountPoint.c_str(), buffer, size)) return GetLastError();
        name = buffer;
        return 0;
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

    const struct {
        std::u16string mountPoint;
        DWORD error;
        std::u16string name;
    } cases[] = {
        {u"\\\\?\\D:\\", 0, d},
        {d, 0, d},  // a unique name names itself
        {u"Q:\\", ERROR_FILE_NOT_FOUND, u""},
        {u"\\\\?\\Volume{00000000-0000-0000-0000-000000000000}\\", ERROR_FILE_NOT_FOUND, u""},
        {u"D:", ERROR_INVALID_PARAMETER, u""},
        {u"\\\\server\\share\\", ERROR_INVALID_PARAMETER, u""},
        {u"D:\\VMs\\", ERROR_NOT_A_REPARSE_POINT, u""},
        {u"D:\\Missing\\", ERROR_FILE_NOT_FOUND, u""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(U(c.mountPoint));
        std::u16string name;
        EXPECT_EQ(NameOf(c.mountPoint, name), c.error);
        if (c.error == 0) {
            EXPECT_EQ(name, c.name);
        }
    }

    std::u16string name;
    EXPECT_EQ(NameOf(u"C:\\", name, static_cast<DWORD>(c.size())), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));
}

TEST_F(Volumes, HostTableNamesTheVolumes) {
    pal::volumes::SetDriveVolumeGuid(u'd', u"{0A1B2C3D-0000-4000-8000-00000000000D}");
    std::u16string name;
    ASSERT_EQ(NameOf(u"D:\\", name), 0u);
    EXPECT_EQ(name, u"\\\\?\\Volume{0a1b2c3d-0000-4000-8000-00000000000d}\\");
    std::u16string again;
    EXPECT_EQ(NameOf(name, again), 0u);
    EXPECT_EQ(again, name);
}

TEST_F(Volumes, NoPathLiesOnAClusterSharedVolume) {
    EXPECT_FALSE(ClusterIsPathOnSharedVolume(u"C:\\ClusterStorage\\Volume1\\a.vhdx"));
    WCHAR buffer[MAX_PATH] = {};
    ASSERT_TRUE(ClusterGetVolumePathName(u"D:\\VMs\\a.vhdx", buffer, MAX_PATH));
    EXPECT_EQ(std::u16string(buffer), u"D:\\");
    EXPECT_FALSE(ClusterGetVolumeNameForVolumeMountPoint(u"D:\\", buffer, MAX_PATH));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));

    // Callers that look the function up by name find the same one.
    HMODULE module = LoadLibraryW(u"resutils.dll");
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(module, "ClusterGetVolumeNameForVolumeMountPoint")),
              reinterpret_cast<void*>(&ClusterGetVolumeNameForVolumeMountPoint));
}

}  // namespace
