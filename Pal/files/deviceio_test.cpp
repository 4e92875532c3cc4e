// DeviceIoControl on volumes opened as devices.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <windows.h>

#include "Pal/volumetable/volumetable.h"
#include "tests/support/test_support.h"

namespace {

constexpr char16_t kSpanned[] = u"{c0a1b2c3-0000-4000-8000-00000000000a}";
constexpr char16_t kNoDisks[] = u"{c0a1b2c3-0000-4000-8000-00000000000b}";
constexpr char16_t kLocked[] = u"{c0a1b2c3-0000-4000-8000-00000000000c}";
constexpr char16_t kNoExtents[] = u"{c0a1b2c3-0000-4000-8000-00000000000d}";

class VolumeDeviceIo : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(pal::volumetable::Update([](pal::volumetable::Table& t) {
                      pal::volumetable::Volume v;
                      v.guid = kSpanned;
                      v.mountPaths = {u"E:\\"};
                      v.disks = {3, 1, 3};
                      EXPECT_EQ(t.Put(v), "");
                      v = {};
                      v.guid = kNoDisks;
                      EXPECT_EQ(t.Put(v), "");
                      v = {};
                      v.guid = kLocked;
                      v.disks = {0};
                      v.failures = {{"open", ERROR_ACCESS_DENIED}};
                      EXPECT_EQ(t.Put(v), "");
                      v = {};
                      v.guid = kNoExtents;
                      v.disks = {0};
                      v.failures = {{"extents", ERROR_NOT_READY}};
                      EXPECT_EQ(t.Put(v), "");
                  }),
                  "");
    }

    static HANDLE Open(const std::u16string& name) {
        return CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    static std::u16string Device(const std::u16string& guid, const std::u16string& prefix = u"\\\\?\\Volume") {
        return prefix + guid;
    }

    // The disk numbers of a volume's extents, or the error of the open or the control.
    struct Extents {
        DWORD error = 0;
        std::vector<DWORD> disks;
    };
    static Extents ExtentsOf(const std::u16string& name) {
        Extents out;
        HANDLE h = Open(name);
        if (h == INVALID_HANDLE_VALUE) {
            out.error = GetLastError();
            return out;
        }
        std::vector<unsigned char> buffer(65536);
        DWORD returned = 0;
        if (!DeviceIoControl(h, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, buffer.data(),
                             static_cast<DWORD>(buffer.size()), &returned, nullptr))
            out.error = GetLastError();
        else {
            const auto* extents = reinterpret_cast<const VOLUME_DISK_EXTENTS*>(buffer.data());
            for (DWORD i = 0; i < extents->NumberOfDiskExtents; ++i)
                out.disks.push_back(extents->Extents[i].DiskNumber);
            EXPECT_EQ(returned, offsetof(VOLUME_DISK_EXTENTS, Extents) +
                                    sizeof(DISK_EXTENT) * (out.disks.empty() ? 1 : out.disks.size()));
        }
        EXPECT_TRUE(CloseHandle(h));
        return out;
    }

    korvo::test::ScopedHostRoot root_;
};

}  // namespace

TEST_F(VolumeDeviceIo, AVolumeGivesTheDisksOfItsExtentsInTheTablesOrderOrWhyItCannot) {
    const std::u16string upper = u"{C0A1B2C3-0000-4000-8000-00000000000A}";
    const struct {
        const char* what;
        std::u16string name;
        Extents expected;
    } cases[] = {
        {"spanned, repeats kept", Device(kSpanned), {0, {3, 1, 3}}},
        {"the GUID in capitals", Device(upper), {0, {3, 1, 3}}},
        {"through \\\\.\\", Device(kSpanned, u"\\\\.\\Volume"), {0, {3, 1, 3}}},
        {"no extents", Device(kNoDisks), {0, {}}},
        {"a GUID of no volume", Device(u"{c0a1b2c3-0000-4000-8000-0000000000ff}"), {ERROR_FILE_NOT_FOUND, {}}},
        {"a volume that cannot be opened", Device(kLocked), {ERROR_ACCESS_DENIED, {}}},
        {"a volume whose extents cannot be read", Device(kNoExtents), {ERROR_NOT_READY, {}}},
        {"the root folder form is no device", Device(kSpanned) + u"\\", {ERROR_FILE_NOT_FOUND, {}}},
        {"no volume name", u"\\\\?\\Volume{c0a1b2c3}", {ERROR_FILE_NOT_FOUND, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Extents got = ExtentsOf(c.name);
        EXPECT_EQ(got.error, c.expected.error);
        EXPECT_EQ(got.disks, c.expected.disks);
    }
}

TEST_F(VolumeDeviceIo, AShortBufferGetsTheCountWithMoreDataAndOtherHandlesAndCodesAreRefused) {
    HANDLE h = Open(Device(kSpanned));
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    VOLUME_DISK_EXTENTS one{};
    DWORD returned = 99;
    EXPECT_FALSE(
        DeviceIoControl(h, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, &one, sizeof one, &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(one.NumberOfDiskExtents, 3u);
    EXPECT_EQ(returned, sizeof one);

    DWORD tiny = 0;
    EXPECT_FALSE(
        DeviceIoControl(h, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, &tiny, sizeof tiny, &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(returned, 0u);

    EXPECT_FALSE(DeviceIoControl(h, 0x00090000, nullptr, 0, &one, sizeof one, &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    char byte = 0;
    DWORD read = 0;
    EXPECT_FALSE(ReadFile(h, &byte, 1, &read, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    EXPECT_TRUE(CloseHandle(h));

    // A file answers no volume control.
    HANDLE file = CreateFileW(u"C:\\plain.txt", GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    std::vector<unsigned char> buffer(4096);
    EXPECT_FALSE(DeviceIoControl(file, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, buffer.data(),
                                 static_cast<DWORD>(buffer.size()), &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    EXPECT_TRUE(CloseHandle(file));
}
