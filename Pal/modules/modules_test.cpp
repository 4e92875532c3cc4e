/*
 * Checks how the program's own path is reported and how version resources are read from image
 * files. Path tests compare the result with the host's view, and run a copy of this program from
 * inside a temporary host root to see the drive-letter form. Version tests write small images with
 * a chosen record, then go through the size, read and query calls in the order a Windows program
 * uses. The last part bypasses the file functions and gives damaged images and shortened blocks
 * straight to the reader and the query function.
 */
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Pal/base/lasterror.h"
#include "Pal/base/winerror.h"
#include "Pal/loader/loader.h"
#include "Pal/modules/version_image.h"
#include "Pal/modules/version_record.h"
#include "Pal/modules/winver.h"
#include "Pal/textcodec/textcodec.h"
#include "tests/support/test_support.h"

// The record the build put into this test program.
extern "C" const pal::modules::version_record_header_t korvo_version_record;

namespace {

namespace fs = std::filesystem;
using pal::modules::VersionResource;

// Converts to UTF-8 for comparisons and failure messages. It takes the text without looking at
// whether the conversion succeeded.
std::string U(std::u16string_view s) { return pal::textcodec::Utf16ToUtf8(s, pal::textcodec::BadInput::Refuse).text; }

// ---- module paths ----

KORVO_TEST_CHILD(write_module_path) {
    char16_t buffer[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the child exits and the parent reads it.
    std::ofstream(args.at(0)) << U(std::u16string_view(buffer, n));
    return n ? 0 : 1;
}

TEST(ModulePath, TheProgramOutsideTheHostRootHasItsHostPath) {
    char16_t buffer[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    ASSERT_GT(n, 0u);
    // canonical resolves symbolic links, as the /proc/self/exe link that the implementation reads
    // does.
    EXPECT_EQ(U(std::u16string_view(buffer, n)), fs::canonical(korvo::test::SelfExe()).string());
    char16_t again[MAX_PATH];
    EXPECT_EQ(GetModuleFileNameW(GetModuleHandleW(nullptr), again, MAX_PATH), n);
    char narrow[MAX_PATH];
    // The counts agree as long as the path is ASCII, since the narrow function counts UTF-8 bytes.
    EXPECT_EQ(GetModuleFileNameA(nullptr, narrow, MAX_PATH), n);
    EXPECT_EQ(std::string(narrow), U(std::u16string_view(buffer, n)));
}

TEST(ModulePath, AProgramUnderTheHostRootHasItsWindowsPath) {
    korvo::test::ScopedHostRoot root;
    const fs::path dir = fs::path(root.Path()) / "C" / "Korvo Tools";
    fs::create_directories(dir);
    const fs::path copy = dir / "probe.exe";
    // The reported path follows the executable file of the running process, so a real copy has to
    // be run from inside the root.
    fs::copy_file(korvo::test::SelfExe(), copy);
    const std::string out = root.Path() + "/path.txt";
    std::vector<std::string> argv = {copy.string(), "--korvo-child", "write_module_path", out};
    // posix_spawn takes a null-terminated array of mutable pointers. These point into the strings
    // of argv, which must not change or go away before the call.
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, copy.c_str(), nullptr, nullptr, raw.data(), environ), 0);
    int status = 0;
    // The output file is read only after the child has ended with code 0, which also means it got
    // a non-empty path.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::ifstream in(out);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "C:\\Korvo Tools\\probe.exe");
}

TEST(ModulePath, ASmallBufferGetsTheTruncatedPath) {
    char16_t full[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, full, MAX_PATH);
    // The path must be longer than the smallest case below, or size 4 would not cut it.
    ASSERT_GT(n, 4u);
    struct Case {
        DWORD size;
        DWORD result;
        DWORD error;
    } cases[] = {{n + 1, n, 0}, {n, n, ERROR_INSUFFICIENT_BUFFER}, {4, 4, ERROR_INSUFFICIENT_BUFFER}};
    for (const Case& c : cases) {
        std::vector<char16_t> buf(c.size + 1, u'#');
        SetLastError(0);
        EXPECT_EQ(GetModuleFileNameW(nullptr, buf.data(), c.size), c.result) << c.size;
        EXPECT_EQ(GetLastError(), c.error) << c.size;
        // The terminator follows the text, at the result for a full copy and at the last element
        // for a cut one. For the three cases that is index n, n - 1 and 3.
        EXPECT_EQ(buf[std::min(c.result, c.size - 1)], 0) << "always terminated";
        EXPECT_EQ(std::u16string_view(buf.data(), std::min(c.result, c.size - 1)),
                  std::u16string_view(full, std::min(c.result, c.size - 1)));
    }
    SetLastError(0);
    EXPECT_EQ(GetModuleFileNameW(nullptr, full, 0), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

TEST(ModulePath, LoadedSystemModulesHaveNoFile) {
    char16_t buffer[MAX_PATH];
    SetLastError(0);
    // A null handle would mean the program itself and give a non-zero count, so the expected 0
    // also shows that LoadLibraryW returned a handle.
    EXPECT_EQ(GetModuleFileNameW(LoadLibraryW(u"kernel32.dll"), buffer, MAX_PATH), 0u);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

// ---- version resources ----

class VersionFiles : public ::testing::Test {
protected:
    // Puts the file under the root's C directory, which is drive C: to the functions under test.
    // Only the parent directories are created; the caller writes the file.
    std::string HostPath(const std::string& rel) {
        const fs::path p = fs::path(root_.Path()) / "C" / rel;
        fs::create_directories(p.parent_path());
        return p.string();
    }
    static std::vector<BYTE> Block(const std::u16string& path) {
        // Starts as a non-zero value so that the check below proves the function cleared it.
        DWORD handle = 7;
        const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
        EXPECT_EQ(handle, 0u);
        // Empty if the size call failed, which is how tests recognize a file without a usable
        // resource.
        std::vector<BYTE> block(size);
        if (size) {
            EXPECT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, block.data()));
        }
        return block;
    }
    static bool Text(const std::vector<BYTE>& block, const char16_t* sub, std::u16string& out) {
        LPVOID p = nullptr;
        UINT len = 0;
        if (!VerQueryValueW(block.data(), sub, &p, &len)) return false;
        // The length counts the terminator, which is dropped here. On a failed query the output
        // text keeps its old value.
        out.assign(static_cast<const char16_t*>(p), len ? len - 1 : 0);
        return true;
    }

    korvo::test::ScopedHostRoot root_;
};

TEST_F(VersionFiles, ThisProgramCarriesTheProjectVersion) {
    char16_t self[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
    // For a program outside the host root this is a path with a leading slash, so the version
    // functions open it without mapping it.
    std::vector<BYTE> block = Block(self);
    ASSERT_FALSE(block.empty());
    LPVOID p = nullptr;
    UINT len = 0;
    ASSERT_TRUE(VerQueryValueW(block.data(), u"\\", &p, &len));
    ASSERT_EQ(len, sizeof(VS_FIXEDFILEINFO));
    VS_FIXEDFILEINFO info{};
    // Copied out instead of read through a cast pointer, so the alignment of the block does not
    // matter.
    std::memcpy(&info, p, sizeof(info));
    EXPECT_EQ(info.dwSignature, VS_FFI_SIGNATURE);
    EXPECT_EQ(info.dwFileVersionMS, korvo_version_record.fixed[2]);
    EXPECT_EQ(info.dwFileVersionLS, korvo_version_record.fixed[3]);
    EXPECT_EQ(info.dwFileType, VFT_APP);
    std::u16string fileVersion;
    ASSERT_TRUE(Text(block, u"\\StringFileInfo\\040904B0\\FileVersion", fileVersion));
    // Each 32-bit half holds two numbers, the first in its upper 16 bits. Halves of 0x00010002 and
    // 0x00030004 spell 1.2.3.4.
    EXPECT_EQ(U(fileVersion),
              std::to_string(info.dwFileVersionMS >> 16) + "." + std::to_string(info.dwFileVersionMS & 0xFFFF) + "." +
                  std::to_string(info.dwFileVersionLS >> 16) + "." + std::to_string(info.dwFileVersionLS & 0xFFFF));
    std::u16string comments;
    EXPECT_TRUE(Text(block, u"\\StringFileInfo\\040904B0\\Comments", comments));
}

TEST_F(VersionFiles, AnImageWithTheRecordReadsAsItsVersionResource) {
    VersionResource r = pal::modules::MakeVersionResource(9, 2, 3, 4, VFT_DRV);
    // The upper half, 0400, and the lower half, 04B0, together name the string table in the query
    // paths below, and come back as two separate words from the Translation query.
    r.translation = 0x040004B0;
    // The record holds UTF-8; the three escaped bytes must come back as the single UTF-16 unit
    // U+2713.
    r.strings = {{"Comments", "Built \xE2\x9C\x93 here"}, {"FileVersion", "9.2.3.4"}};
    ASSERT_TRUE(pal::modules::WriteImage(HostPath("Drivers/Filter.sys"), &r));
    // The letter case differs from the name written above, so the lookup has to find the file
    // regardless of case.
    std::vector<BYTE> block = Block(u"C:\\drivers\\filter.SYS");
    ASSERT_FALSE(block.empty());

    LPVOID p = nullptr;
    UINT len = 0;
    ASSERT_TRUE(VerQueryValueW(block.data(), u"\\", &p, &len));
    const auto* info = static_cast<const VS_FIXEDFILEINFO*>(p);
    EXPECT_EQ(info->dwFileVersionMS, 0x00090002u);
    EXPECT_EQ(info->dwFileVersionLS, 0x00030004u);
    EXPECT_EQ(info->dwFileType, VFT_DRV);

    std::u16string text;
    ASSERT_TRUE(Text(block, u"\\StringFileInfo\\040004B0\\Comments", text));
    EXPECT_EQ(text, u"Built \u2713 here");
    EXPECT_TRUE(Text(block, u"\\stringfileinfo\\040004b0\\COMMENTS", text)) << "names compare without case";
    SetLastError(0);
    EXPECT_FALSE(Text(block, u"\\StringFileInfo\\040904B0\\Comments", text)) << "another translation";
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_TYPE_NOT_FOUND);
    EXPECT_FALSE(Text(block, u"\\StringFileInfo\\040004B0\\CompanyName", text));

    ASSERT_TRUE(VerQueryValueW(block.data(), u"\\VarFileInfo\\Translation", &p, &len));
    // One translation pair, two 16-bit words.
    ASSERT_EQ(len, 4u);
    WORD pair[2];
    std::memcpy(pair, p, sizeof(pair));
    EXPECT_EQ(pair[0], 0x0400);
    EXPECT_EQ(pair[1], 0x04B0);
}

TEST_F(VersionFiles, FilesWithoutAVersionResource) {
    VersionResource noComments = pal::modules::MakeVersionResource(1, 0, 0, 0);
    ASSERT_TRUE(pal::modules::WriteImage(HostPath("a/nocomments.exe"), &noComments));
    ASSERT_TRUE(pal::modules::WriteImage(HostPath("a/noversion.exe"), nullptr));
    std::ofstream(HostPath("a/notes.txt")) << "just text, no image";

    // A resource without a given string still yields a block; only the query for that string
    // fails.
    std::vector<BYTE> block = Block(u"C:\\a\\nocomments.exe");
    ASSERT_FALSE(block.empty());
    std::u16string text;
    EXPECT_FALSE(Text(block, u"\\StringFileInfo\\040904B0\\Comments", text));

    // An open below a missing directory fails with ENOENT, which would become
    // ERROR_FILE_NOT_FOUND, so the ERROR_PATH_NOT_FOUND case depends on the path mapping to report
    // it. The directory case does open and is refused after fstat.
    struct Case {
        const char16_t* path;
        DWORD error;
    } cases[] = {
        {u"C:\\a\\noversion.exe", ERROR_RESOURCE_TYPE_NOT_FOUND},
        {u"C:\\a\\notes.txt", ERROR_RESOURCE_DATA_NOT_FOUND},
        {u"C:\\a\\missing.exe", ERROR_FILE_NOT_FOUND},
        {u"C:\\missing\\x.exe", ERROR_PATH_NOT_FOUND},
        {u"C:\\a", ERROR_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        SetLastError(0);
        DWORD handle = 0;
        EXPECT_EQ(GetFileVersionInfoSizeW(c.path, &handle), 0u) << U(c.path);
        EXPECT_EQ(GetLastError(), c.error) << U(c.path);
        BYTE buffer[64];
        // The file is examined before the given length matters, so a small buffer does not hide
        // the file's own error.
        EXPECT_FALSE(GetFileVersionInfoW(c.path, 0, sizeof(buffer), buffer));
        EXPECT_EQ(GetLastError(), c.error) << U(c.path);
    }
}

TEST_F(VersionFiles, ASmallBufferGetsTheBeginningOnly) {
    VersionResource r = pal::modules::MakeVersionResource(2, 0, 0, 1);
    r.strings = {{"Comments", "late in the block"}};
    ASSERT_TRUE(pal::modules::WriteImage(HostPath("b.exe"), &r));
    const DWORD size = GetFileVersionInfoSizeW(u"C:\\b.exe", nullptr);
    // Ensures that the 120 bytes requested below really are a cut.
    ASSERT_GT(size, 200u);
    std::vector<BYTE> block(size, 0xCC);
    const DWORD part = 120;  // the root and its fixed information, not the texts
    ASSERT_TRUE(GetFileVersionInfoW(u"C:\\b.exe", 0, part, block.data()));
    EXPECT_EQ(block[part], 0xCC) << "nothing written past the given length";
    LPVOID p = nullptr;
    UINT len = 0;
    EXPECT_TRUE(VerQueryValueW(block.data(), u"\\", &p, &len));
    // The call lowered the root's length to 120, so the search ends there and does not run into
    // the 0xCC filler behind it.
    EXPECT_FALSE(VerQueryValueW(block.data(), u"\\StringFileInfo\\040904B0\\Comments", &p, &len));
}

// ---- the image reader on damaged input ----

struct DamageCase {
    // Also used as the suffix of the generated test's name, so it must be unique and made of
    // letters and digits.
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*damage)(std::string& image);
    pal::modules::ImageStatus expected;
};

// Googletest finds this by argument type and prints the case's name in place of its raw bytes.
void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

class DamagedImages : public ::testing::TestWithParam<DamageCase> {};

// Offsets in the images MakeImage writes: the record at 64, its size field at 68.
TEST_P(DamagedImages, EndInTheReadersOwnVerdict) {
    VersionResource r = pal::modules::MakeVersionResource(1, 2, 3, 4);
    r.strings = {{"Comments", "x"}};
    // Built anew for each case, so one case's damage cannot reach the next.
    std::string image = pal::modules::MakeImage(&r);
    GetParam().damage(image);
    VersionResource out;
    EXPECT_EQ(pal::modules::ReadVersionRecord(image, out), GetParam().expected);
}

// memcpy allows unaligned offsets and writes the host's byte order. The caller must keep the
// written range inside the string.
void SetU32(std::string& s, std::size_t at, std::uint32_t v) { std::memcpy(&s[at], &v, 4); }
void SetU64(std::string& s, std::size_t at, std::uint64_t v) { std::memcpy(&s[at], &v, 8); }
std::uint64_t GetU64(const std::string& s, std::size_t at) {
    std::uint64_t v;
    std::memcpy(&v, &s[at], 8);
    return v;
}

// Damage to the ELF header or section table is expected to give NotAnImage, and damage to the
// record or its section's data NoVersion. SectionTableFarAway uses an offset of 2^64 - 101: adding
// the length of a table with two 64-byte entries wraps past zero, so a plain check of offset plus
// length would pass it.
INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedImages,
    ::testing::Values(
        DamageCase{"Intact", [](std::string&) {}, pal::modules::ImageStatus::Ok},
        DamageCase{"Empty", [](std::string& s) { s.clear(); }, pal::modules::ImageStatus::NotAnImage},
        DamageCase{"NotElf", [](std::string& s) { s[1] = 'X'; }, pal::modules::ImageStatus::NotAnImage},
        DamageCase{"ThirtyTwoBit", [](std::string& s) { s[4] = 1; }, pal::modules::ImageStatus::NotAnImage},
        DamageCase{"TruncatedSectionTable", [](std::string& s) { s.resize(s.size() - 10); },
                   pal::modules::ImageStatus::NotAnImage},
        DamageCase{"SectionTableFarAway", [](std::string& s) { SetU64(s, 0x28, ~std::uint64_t{0} - 100); },
                   pal::modules::ImageStatus::NotAnImage},
        DamageCase{"HugeSectionCount",
                   [](std::string& s) {
                       // These two bytes are the section count in a 64-bit ELF header; both become
                       // 0.
                       s[0x3C] = 0;
                       s[0x3D] = 0;
                   },
                   pal::modules::ImageStatus::NotAnImage},
        DamageCase{"BadSignature", [](std::string& s) { s[64] ^= 1; }, pal::modules::ImageStatus::NoVersion},
        DamageCase{"SizeBeyondSection", [](std::string& s) { SetU32(s, 68, 4096); },
                   pal::modules::ImageStatus::NoVersion},
        DamageCase{"SizeBelowHeader", [](std::string& s) { SetU32(s, 68, 10); }, pal::modules::ImageStatus::NoVersion},
        DamageCase{"UnterminatedTexts",
                   [](std::string& s) {
                       // Fill the texts with letters up to the end of the record.
                       std::uint32_t size;
                       std::memcpy(&size, &s[68], 4);
                       // The texts begin 64 bytes into the record, at offset 128 of the image.
                       // Overwriting up to the record's end removes each terminating zero, so a
                       // reader looking for one has to stop at the record's size.
                       for (std::size_t i = 64 + 64; i < 64 + size; ++i) s[i] = 'a';
                   },
                   pal::modules::ImageStatus::NoVersion},
        DamageCase{"SectionDataBeyondFile",
                   [](std::string& s) {
                       // Offset 0x28 of the header holds the position of the section table. Its
                       // entries are 64 bytes long, with the data offset at 0x18 in each. Section
                       // 1 then starts inside the file but has only 8 bytes left.
                       const std::uint64_t table = GetU64(s, 0x28);
                       SetU64(s, table + 64 + 0x18, s.size() - 8);  // section 1's offset
                   },
                   pal::modules::ImageStatus::NoVersion}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VersionBlock, QueriesStayInsideTheGivenSize) {
    VersionResource r = pal::modules::MakeVersionResource(1, 0, 0, 0);
    r.strings = {{"Comments", "abc"}};
    std::vector<BYTE> block = pal::modules::BuildVersionBlock(r);
    const void* value = nullptr;
    UINT len = 0;
    ASSERT_TRUE(pal::modules::QueryVersionBlock(block.data(), block.size(), u"\\StringFileInfo\\040904B0\\Comments",
                                                &value, &len));
    // Three letters and the terminator, counted in characters and not in bytes.
    EXPECT_EQ(len, 4u);
    // Tries each shorter prefix, from empty to one byte less than the block. The root's length
    // word still gives the full size in prefixes that contain it, so the query has to respect the
    // size passed in. Results are ignored because what matters is which bytes are read.
    for (std::size_t cut = 0; cut < block.size(); ++cut) {
        std::vector<BYTE> part(block.begin(), block.begin() + cut);  // exact size, so ASan sees any overread
        pal::modules::QueryVersionBlock(part.data(), part.size(), u"\\StringFileInfo\\040904B0\\Comments", &value,
                                        &len);
        pal::modules::QueryVersionBlock(part.data(), part.size(), u"\\VarFileInfo\\Translation", &value, &len);
    }
}

TEST(VersionBlock, TextsTooLongForTheLayoutGiveNoBlock) {
    VersionResource r = pal::modules::MakeVersionResource(1, 0, 0, 0);
    // As UTF-16 the text takes 80000 bytes, more than the 65535 that a 16-bit length can express.
    // VersionBlockOf turns such an empty block into ERROR_RESOURCE_TYPE_NOT_FOUND.
    r.strings = {{"Comments", std::string(40000, 'x')}};
    EXPECT_TRUE(pal::modules::BuildVersionBlock(r).empty());
}

}  // namespace
