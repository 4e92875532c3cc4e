/*
 * Checks how modules and functions are found by name, how temporary removals hide them, and how
 * Windows paths lead to files on the host. The fixture tests share one module whose single
 * function is entered before each test and taken out afterwards; the plain tests use modules of
 * the system or files they create under a host root of their own. Failure checks clear the last
 * error first, so the code they read comes from the calls under test. Within a test the order
 * matters, since a loaded module is found again by its bare name.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "Pal/hostroot/hostroot.h"
#include "Pal/textcodec/textcodec.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;

int Seven() { return 7; }

// TearDown takes out the function but not the module, so the module's name may still be known to
// tests that run later in the same process.
struct LoaderTest : testing::Test {
    void SetUp() override {
        pal::RegisterExport("korvotest.dll", "Seven", reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&Seven)));
    }
    void TearDown() override { pal::RemoveExport("korvotest.dll", "Seven"); }
};

TEST_F(LoaderTest, ModuleNamesMatchAsLoadLibraryDoes) {
    HMODULE expected = LoadLibraryA("korvotest.dll");
    ASSERT_NE(expected, nullptr);
    // The four spellings differ in case, in the missing suffix and in the folder. No file exists
    // for the drive path; it matches because a module of that file name is already known.
    for (const char* name : {"KorvoTest.DLL", "korvotest", "C:\\Windows\\System32\\korvotest.dll", "KORVOTEST"})
        EXPECT_EQ(LoadLibraryA(name), expected) << name;
    EXPECT_EQ(LoadLibraryW(u"KorvoTest.dll"), expected);
    EXPECT_EQ(GetModuleHandleW(u"korvotest.dll"), expected);
    EXPECT_TRUE(FreeLibrary(expected));
    EXPECT_EQ(LoadLibraryA("korvotest.dll"), expected) << "modules stay loaded";
}

TEST_F(LoaderTest, FindsAndMissesFunctions) {
    HMODULE m = LoadLibraryW(u"korvotest.dll");
    auto fn = reinterpret_cast<int (*)()>(reinterpret_cast<void*>(GetProcAddress(m, "Seven")));
    ASSERT_NE(fn, nullptr);
    EXPECT_EQ(fn(), 7);

    SetLastError(0);
    EXPECT_EQ(GetProcAddress(m, "seven"), nullptr) << "function names keep their case";
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);

    SetLastError(0);
    EXPECT_EQ(LoadLibraryW(u"nosuchmodule.dll"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

// The removal names the module in capitals while the handle came from the lower-case name without
// suffix, so both must lead to the same entry.
TEST_F(LoaderTest, ScopedRemovalHidesAndRestores) {
    HMODULE m = LoadLibraryA("korvotest");
    {
        pal::ScopedExportRemoval hide("KORVOTEST.DLL", "Seven");
        SetLastError(0);
        EXPECT_EQ(GetProcAddress(m, "Seven"), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
        EXPECT_EQ(LoadLibraryA("korvotest.dll"), m) << "the module itself stays";
    }
    EXPECT_NE(GetProcAddress(m, "Seven"), nullptr);
}

// The two removals overlap on one module under different spellings. When the inner one ends the
// outer still holds, so the module must stay absent: a plain flag cleared by the inner destructor
// would fail here.
TEST_F(LoaderTest, ModuleRemovalMakesALoadedModuleAbsentUntilItEnds) {
    HMODULE m = LoadLibraryA("korvotest");
    ASSERT_NE(m, nullptr);
    {
        pal::ScopedModuleRemoval outer("KorvoTest.dll");
        {
            pal::ScopedModuleRemoval inner("korvotest");
            SetLastError(0);
            EXPECT_EQ(LoadLibraryW(u"korvotest.dll"), nullptr);
            EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
        }
        EXPECT_EQ(GetModuleHandleA("korvotest.dll"), nullptr) << "absent while any removal lasts";
        EXPECT_NE(GetProcAddress(m, "Seven"), nullptr) << "a handle taken before stays valid";
    }
    EXPECT_EQ(LoadLibraryA("korvotest.dll"), m);
}

TEST(Loader, SystemModulesAreAlwaysThere) {
    EXPECT_NE(LoadLibraryW(u"kernel32.dll"), nullptr);
    EXPECT_NE(GetModuleHandleW(u"ntdll.dll"), nullptr);
    HMODULE program = GetModuleHandleW(nullptr);
    EXPECT_NE(program, nullptr);
    EXPECT_EQ(GetModuleHandleA(nullptr), program);
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(program, "AnyThing"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
}

// A drive path names a file of the host root; the library's message table
// comes with it.
TEST(Loader, DrivePathsLoadLibrariesPlacedInTheHostRoot) {
    korvo::test::ScopedHostRoot root;
    SetLastError(0);
    // Asked for before the file is created, so the later success can come only from the file
    // placed below.
    EXPECT_EQ(LoadLibraryW(u"C:\\Windows\\system32\\wbem\\wmiutils.dll"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);

    const fs::path wbem = fs::path(pal::hostroot::Drive('C')) / "Windows" / "System32" / "wbem";
    fs::create_directories(wbem);
    fs::create_symlink(std::string(KORVO_BUILD_DIR) + "/modules/libwmiutils.so", wbem / "wmiutils.dll");
    SetLastError(0);
    // One folder down and two up would leave the drive. This and the next miss must come before
    // the successful load: once wmiutils.dll is loaded, a drive path with that file name may be
    // answered by the loaded module.
    EXPECT_EQ(LoadLibraryA("C:\\Windows\\..\\..\\wbem\\wmiutils.dll"), nullptr) << "no climbing out of the drive";
    EXPECT_EQ(LoadLibraryA("c:/windows/system32/wbem/other.dll"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);

    // The folders were created as "Windows/System32/wbem", so this spelling succeeds only if each
    // component is matched without regard to case.
    HMODULE m = LoadLibraryW(u"c:\\WINDOWS\\system32\\WBEM\\wmiutils.dll");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(LoadLibraryW(u"wmiutils.dll"), m);
    std::u16string text;
    ASSERT_TRUE(pal::FindModuleMessage(m, 0x80041002, text));
    EXPECT_EQ(text, u"Not found\r\n");
    EXPECT_FALSE(pal::FindModuleMessage(m, 5, text));
}

}  // namespace

// Module files named in Windows form for a library that opens them by path.
TEST(Loader, ModuleFilesInWindowsFormHaveTheirHostFile) {
    korvo::test::ScopedHostRoot root;
    const fs::path ossl = fs::path(pal::hostroot::Drive('D')) / "OSSL";
    fs::create_directories(ossl);
    // The content is no library, which is enough because HostModuleFile is asked for a path and
    // loads nothing.
    std::ofstream(ossl / "legacy.so") << "x";
    // The process id keeps test runs going on at the same time from sharing, and removing, one
    // folder.
    const fs::path outside = fs::temp_directory_path() / ("korvo_module_" + std::to_string(::getpid()));
    fs::create_directories(outside);
    std::ofstream(outside / "legacy.so") << "x";
    struct Case {
        std::u16string path;
        std::string file;
    };
    const std::u16string host = pal::textcodec::Utf8ToUtf16(outside.string(), pal::textcodec::BadInput::Refuse).text;
    // The expected files end in "legacy.so" whether the name came with ".dll", ".DLL" or no
    // suffix. The last two cases are bare names, which give an empty result even though a
    // legacy.so exists in two folders.
    for (const Case& c : {Case{u"D:\\ossl\\legacy.dll", (ossl / "legacy.so").string()},
                          Case{u"d:/OSSL/LEGACY.DLL", (ossl / "legacy.so").string()},
                          Case{u"D:\\ossl\\legacy", (ossl / "legacy.so").string()},
                          Case{host + u"\\legacy.dll", (outside / "legacy.so").string()},
                          Case{u"D:\\ossl\\missing.dll", ""}, Case{u"legacy", ""}, Case{u"legacy.dll", ""}})
        EXPECT_EQ(pal::HostModuleFile(c.path), c.file);
    fs::remove_all(outside);
}
