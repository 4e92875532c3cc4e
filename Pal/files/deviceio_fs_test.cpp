// The file-system control codes, the disks opened by name and ntdll's file name query.
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <winioctl.h>
#include <winternl.h>

#include "Pal/files/files_test_util.h"
#include "Pal/hostroot/hostroot.h"
#include "Pal/volumetable/volumetable.h"

namespace {

using files_test::HostPath;
using files_test::Utf8;
namespace fs = std::filesystem;

constexpr char16_t kDataGuid[] = u"{c0a1b2c3-0000-4000-8000-0000000000d1}";
constexpr char16_t kCsvGuid[] = u"{c0a1b2c3-0000-4000-8000-0000000000c1}";

class DeviceIo : public files_test::FilesTest {
protected:
    void SetUp() override {
        fs::create_directories(pal::hostroot::Drive('D') + "/Real");
        fs::create_directories(pal::hostroot::Drive('C') + "/VMs/Real2");
        std::ofstream(pal::hostroot::Drive('D') + "/Real/disk.vhdx") << "vhdx";
        std::ofstream(pal::hostroot::Drive('C') + "/VMs/Real2/x.vhdx") << "vhdx";
    }

    static void PutVolume(const std::u16string& guid, const std::u16string& mount, const std::u16string& fileSystem,
                          std::vector<std::string> other = {}, std::vector<std::uint32_t> disks = {}) {
        pal::volumetable::Volume v;
        v.guid = guid;
        v.mountPaths = {mount};
        v.fileSystem = fileSystem;
        v.otherFields = std::move(other);
        v.disks = std::move(disks);
        ASSERT_EQ(pal::volumetable::Update([&](pal::volumetable::Table& t) { ASSERT_EQ(t.Put(v), ""); }), "");
        fs::create_directories(pal::volumetable::HostFolderOf(mount));
    }

    static HANDLE Open(const std::u16string& path, DWORD flags) {
        return CreateFileW(path.c_str(), FILE_READ_EA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, flags, nullptr);
    }

    // The reparse data of a path opened as a reparse point, or the error of the control code.
    static std::vector<unsigned char> ReparseData(const std::u16string& path, DWORD& error, DWORD size = 16384) {
        HANDLE h = Open(path, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
        EXPECT_NE(h, INVALID_HANDLE_VALUE) << Utf8(path) << " " << GetLastError();
        std::vector<unsigned char> data(size);
        DWORD returned = 12345;
        error = DeviceIoControl(h, FSCTL_GET_REPARSE_POINT, nullptr, 0, data.data(), size, &returned, nullptr)
                    ? ERROR_SUCCESS
                    : GetLastError();
        CloseHandle(h);
        data.resize(error ? 0 : returned);
        if (error) {
            EXPECT_EQ(returned, 0u);
        }
        return data;
    }

    // The fields of reparse data as python3's struct reads them by the documented layout.
    std::string Decoded(const std::vector<unsigned char>& data) {
        const std::string file = root_.Path() + "/reparse.bin";
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
        const std::string script = R"(
import struct, sys
b = open(sys.argv[1], 'rb').read()
tag, length, _ = struct.unpack_from('<IHH', b, 0)
so, sl, po, pl = struct.unpack_from('<4H', b, 8)
if tag == 0xA000000C:
    flags, = struct.unpack_from('<I', b, 16); base = 20
else:
    flags = None; base = 16
assert 8 + length == len(b), (length, len(b))
sub = b[base + so: base + so + sl].decode('utf-16-le')
prn = b[base + po: base + po + pl].decode('utf-16-le')
print('%08X|%s|%s|%s|%s' % (tag, flags, sub, prn, 'sub-first' if so < po else 'print-first'), end='')
)";
        std::ofstream(root_.Path() + "/reparse.py") << script;
        return korvo::test::RunTool("python3 '" + root_.Path() + "/reparse.py' '" + file + "'");
    }
};

TEST_F(DeviceIo, LinksAndMountFoldersGiveTheirReparseDataInTheDocumentedLayout) {
    ASSERT_EQ(::symlink((pal::hostroot::Drive('D') + "/Real").c_str(), HostPath(u"C:\\Link").c_str()), 0);
    ASSERT_EQ(::symlink("Real2", HostPath(u"C:\\VMs\\Rel").c_str()), 0);
    ASSERT_EQ(::symlink("../../D/Real", HostPath(u"C:\\VMs\\Away").c_str()), 0);
    PutVolume(kDataGuid, u"C:\\Mounts\\Data\\", u"NTFS");
    struct Case {
        std::u16string path;
        std::string decoded;
    } cases[] = {
        {u"C:\\Link", "A000000C|0|\\??\\D:\\Real|D:\\Real|print-first"},
        {u"c:/link", "A000000C|0|\\??\\D:\\Real|D:\\Real|print-first"},
        {u"C:\\VMs\\Rel", "A000000C|1|Real2|Real2|print-first"},
        // A relative link that leaves its drive is given by the absolute path it reaches.
        {u"C:\\VMs\\Away", "A000000C|0|\\??\\D:\\Real|D:\\Real|print-first"},
        {u"C:\\Mounts\\Data", std::string("A0000003|None|\\??\\Volume") + Utf8(kDataGuid) + "\\||sub-first"},
    };
    for (const auto& c : cases) {
        DWORD error = 0;
        const auto data = ReparseData(c.path, error);
        ASSERT_EQ(error, ERROR_SUCCESS) << Utf8(c.path);
        EXPECT_EQ(Decoded(data), c.decoded) << Utf8(c.path);
    }
    // The mount point's names end in NULs, as Windows writes them.
    DWORD error = 0;
    const auto mount = ReparseData(u"C:\\Mounts\\Data\\", error);
    ASSERT_GE(mount.size(), 4u);
    EXPECT_EQ(std::vector<unsigned char>(mount.end() - 4, mount.end()), std::vector<unsigned char>(4, 0));
}

TEST_F(DeviceIo, ReparseDataFailsForAShortBufferAndForWhatIsNoReparsePoint) {
    ASSERT_EQ(::symlink((pal::hostroot::Drive('D') + "/Real").c_str(), HostPath(u"C:\\Link").c_str()), 0);
    DWORD error = 0;
    const std::size_t size = ReparseData(u"C:\\Link", error).size();
    ASSERT_EQ(error, ERROR_SUCCESS);
    ReparseData(u"C:\\Link", error, static_cast<DWORD>(size - 1));
    EXPECT_EQ(error, ERROR_MORE_DATA);
    ReparseData(u"C:\\Link", error, static_cast<DWORD>(size));
    EXPECT_EQ(error, ERROR_SUCCESS);
    for (const char16_t* path : {u"D:\\Real", u"D:\\Real\\disk.vhdx", u"C:\\", u"C:\\VMs"}) {
        ReparseData(path, error);
        EXPECT_EQ(error, ERROR_NOT_A_REPARSE_POINT) << Utf8(path);
    }
    // Opened without FILE_FLAG_OPEN_REPARSE_POINT the handle is on the link's target.
    HANDLE followed = Open(u"C:\\Link", FILE_FLAG_BACKUP_SEMANTICS);
    ASSERT_NE(followed, INVALID_HANDLE_VALUE);
    unsigned char out[1024];
    DWORD returned = 0;
    EXPECT_FALSE(DeviceIoControl(followed, FSCTL_GET_REPARSE_POINT, nullptr, 0, out, sizeof out, &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NOT_A_REPARSE_POINT);
    EXPECT_FALSE(DeviceIoControl(followed, 0x12345678, nullptr, 0, out, sizeof out, &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    CloseHandle(followed);
    EXPECT_FALSE(DeviceIoControl(followed, FSCTL_GET_REPARSE_POINT, nullptr, 0, out, sizeof out, &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(DeviceIo, IsCsvFileGivesThisNodesDeviceOnASharedVolumeAndFailsOffIt) {
    PutVolume(kCsvGuid, u"C:\\ClusterStorage\\Volume1\\", u"CSVFS", {"csvdevice=3"}, {3});
    PutVolume(u"{c0a1b2c3-0000-4000-8000-0000000000c2}", u"C:\\ClusterStorage\\Volume2\\", u"CSVFS",
              {"csvdevice=4294967295"});
    std::ofstream(HostPath(u"C:\\ClusterStorage\\Volume1\\") + "/vm.vhdx") << "x";
    struct Case {
        std::u16string path;
        DWORD error;
        DWORD device;
    } cases[] = {
        {u"C:\\ClusterStorage\\Volume1\\vm.vhdx", ERROR_SUCCESS, 3},
        {u"C:\\ClusterStorage\\Volume1", ERROR_SUCCESS, 3},
        {u"C:\\ClusterStorage\\Volume2", ERROR_SUCCESS, CSV_INVALID_DEVICE_NUMBER},
        {u"C:\\ClusterStorage", ERROR_INVALID_FUNCTION, 0},
        {u"D:\\Real\\disk.vhdx", ERROR_INVALID_FUNCTION, 0},
    };
    for (const auto& c : cases) {
        HANDLE h = Open(c.path, FILE_FLAG_BACKUP_SEMANTICS);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << Utf8(c.path);
        DWORD version = CSV_NAMESPACE_INFO_V1;
        CSV_NAMESPACE_INFO info{};
        DWORD returned = 0;
        const BOOL ok = DeviceIoControl(h, FSCTL_IS_CSV_FILE, &version, sizeof version, &info, sizeof info, &returned,
                                        nullptr);
        EXPECT_EQ(ok ? ERROR_SUCCESS : GetLastError(), c.error) << Utf8(c.path);
        if (ok) {
            EXPECT_EQ(returned, 24u);
            EXPECT_EQ(info.Version, 24u);
            EXPECT_EQ(info.DeviceNumber, c.device) << Utf8(c.path);
        }
        EXPECT_FALSE(DeviceIoControl(h, FSCTL_IS_CSV_FILE, &version, sizeof version, &info, 20, &returned, nullptr));
        EXPECT_EQ(GetLastError(), c.error ? c.error : ERROR_INSUFFICIENT_BUFFER);
        CloseHandle(h);
    }
}

TEST_F(DeviceIo, PhysicalDrivesAreTheDisksOfTheVolumeTable) {
    PutVolume(kDataGuid, u"D:\\", u"NTFS", {}, {0, 3});
    for (const char16_t* name : {u"\\\\.\\PhysicalDrive0", u"\\\\.\\PhysicalDrive3", u"\\\\.\\physicaldrive3"}) {
        HANDLE h = CreateFileW(name, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << Utf8(name);
        EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
        EXPECT_TRUE(CloseHandle(h));
    }
    for (const char16_t* name : {u"\\\\.\\PhysicalDrive1", u"\\\\.\\PhysicalDrive03", u"\\\\.\\PhysicalDrive",
                                 u"\\\\.\\PhysicalDrive99999999999", u"\\\\.\\Other3"}) {
        EXPECT_EQ(CreateFileW(name, FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr),
                  INVALID_HANDLE_VALUE)
            << Utf8(name);
        EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND) << Utf8(name);
    }
}

// ---- ntdll's file name query ----

PZW_QUERY_INFORMATION_FILE Query() {
    HMODULE ntdll = GetModuleHandleW(u"ntdll.dll");
    EXPECT_NE(ntdll, nullptr);
    return reinterpret_cast<PZW_QUERY_INFORMATION_FILE>(
        reinterpret_cast<void*>(GetProcAddress(ntdll, "ZwQueryInformationFile")));
}

// The name as the query gives it, with its status.
std::pair<NTSTATUS, std::u16string> NameOf(HANDLE h, ULONG length = 8196) {
    std::vector<unsigned char> buffer(length + 2, 0xEE);
    IO_STATUS_BLOCK status{};
    const NTSTATUS result = Query()(h, &status, buffer.data(), length, FileNameInformation);
    EXPECT_EQ(status.Status, result);
    if (result != STATUS_SUCCESS && result != STATUS_BUFFER_OVERFLOW) return {result, u""};
    ULONG bytes = 0;
    std::memcpy(&bytes, buffer.data(), 4);
    const ULONG got = static_cast<ULONG>(status.Information) - 4;
    EXPECT_LE(got, bytes);
    EXPECT_EQ(buffer[4 + got], 0xEE) << "nothing past the bytes reported";
    std::u16string name(got / 2, u'\0');
    std::memcpy(name.data(), buffer.data() + 4, got);
    if (result == STATUS_SUCCESS) {
        EXPECT_EQ(got, bytes);
    }
    return {result, name};
}

TEST_F(DeviceIo, ZwQueryInformationFileGivesTheNameBelowTheVolumeOfTheRealPath) {
    ASSERT_EQ(::symlink((pal::hostroot::Drive('D') + "/Real").c_str(), HostPath(u"C:\\Link").c_str()), 0);
    PutVolume(kDataGuid, u"C:\\Mounts\\Data\\", u"NTFS");
    std::ofstream(HostPath(u"C:\\Mounts\\Data\\") + "/a.vhdx") << "x";
    const struct {
        std::u16string path;
        std::u16string name;
    } cases[] = {
        {u"D:\\Real\\disk.vhdx", u"\\Real\\disk.vhdx"},
        {u"c:\\link\\DISK.vhdx", u"\\Real\\disk.vhdx"},
        {u"C:\\VMs\\Real2\\x.vhdx", u"\\VMs\\Real2\\x.vhdx"},
        {u"C:\\Mounts\\Data\\a.vhdx", u"\\a.vhdx"},
        {u"C:\\Mounts\\Data", u"\\"},
        {u"C:\\Mounts", u"\\Mounts"},
        {u"D:\\", u"\\"},
    };
    for (const auto& c : cases) {
        HANDLE h = Open(c.path, FILE_FLAG_BACKUP_SEMANTICS);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << Utf8(c.path);
        const auto [status, name] = NameOf(h);
        EXPECT_EQ(status, STATUS_SUCCESS) << Utf8(c.path);
        EXPECT_EQ(Utf8(name), Utf8(c.name)) << Utf8(c.path);
        CloseHandle(h);
    }
}

TEST_F(DeviceIo, ZwQueryInformationFileRefusesShortBuffersOtherClassesAndOtherHandles) {
    HANDLE h = Open(u"D:\\Real\\disk.vhdx", 0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // "\Real\disk.vhdx" is 15 characters: 10 bytes of room give the length and 5 of them.
    const auto [status, part] = NameOf(h, 14);
    EXPECT_EQ(status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(Utf8(part), "\\Real");
    EXPECT_EQ(NameOf(h, 3).first, STATUS_INFO_LENGTH_MISMATCH);
    IO_STATUS_BLOCK block{};
    unsigned char buffer[64];
    EXPECT_EQ(Query()(h, &block, buffer, sizeof buffer, static_cast<FILE_INFORMATION_CLASS>(4)),
              STATUS_INVALID_INFO_CLASS);
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_EQ(Query()(event, &block, buffer, sizeof buffer, FileNameInformation), STATUS_INVALID_HANDLE);
    CloseHandle(event);
    SetLastError(77);
    EXPECT_EQ(NameOf(h).first, STATUS_SUCCESS);
    EXPECT_EQ(GetLastError(), 77u) << "the native query leaves the last error alone";
    CloseHandle(h);
}

}  // namespace
