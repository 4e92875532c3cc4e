/*
 * Checks the module functions against the running test program and against small images written
 * for the purpose. The first tests compare path and handle with direct Windows calls and read the
 * program's own version data. The VersionedFiles tests write an image below a scoped host root,
 * with or without a version resource, and read it back by its Windows path. The last one checks
 * that errors keep their system code and their messages in order from the innermost outwards.
 */
#include "Basekit/win/module/module.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Basekit/runtime/exceptions.h"
#include "Pal/modules/version_image.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;

TEST(Module, TheProgramsPathAndRecord) {
    const std::u16string path = win::GetExecutablePath();
    char16_t expected[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, expected, MAX_PATH);
    EXPECT_EQ(path, std::u16string(expected, n));
    const win::SModuleInfo self = win::GetCurrentModule();
    EXPECT_EQ(self.handle, GetModuleHandleW(nullptr));
    EXPECT_EQ(self.handle, win::GetCurrentModuleHandle());
    EXPECT_EQ(self.path, path);
    // This must stop the test when it fails, because the next line would throw on an unset
    // function.
    ASSERT_TRUE(self.release);
    self.release();
}

TEST(Module, FormatVersionJoinsTheFourWords) {
    EXPECT_EQ(win::FormatVersion(0x000D0000, 0x000100B4), u"13.0.1.180");
    // The top word 0xFFFF must print as 65535, which shows that the words are treated as unsigned.
    EXPECT_EQ(win::FormatVersion(0xFFFF0001, 0x00020003), u"65535.1.2.3");
    EXPECT_EQ(win::FormatVersion(0, 0), u"0.0.0.0");
}

TEST(Module, ThisProgramHasTheProjectVersionAndComments) {
    const VS_FIXEDFILEINFO info = win::GetModuleVersion(win::GetExecutablePath());
    EXPECT_EQ(info.dwSignature, VS_FFI_SIGNATURE);
    // Both halves are joined with OR, so the check fails only for version 0.0.0.0.
    EXPECT_NE(info.dwFileVersionMS | info.dwFileVersionLS, 0u);
    EXPECT_FALSE(win::GetModuleComments(win::GetExecutablePath()).empty());
}

class VersionedFiles : public ::testing::Test {
protected:
    // The image goes to C/Images below the host root, and the returned path names the same file as
    // the tested functions see it, C:\Images\name. A null resource makes an image without version
    // data.
    std::u16string Write(const char* name, const pal::modules::VersionResource* r) {
        const fs::path dir = fs::path(root_.Path()) / "C" / "Images";
        fs::create_directories(dir);
        EXPECT_TRUE(pal::modules::WriteImage((dir / name).string(), r));
        const std::string windows = std::string("C:\\Images\\") + name;
        // Widening char by char is enough, since the names used here are plain ASCII.
        return std::u16string(windows.begin(), windows.end());
    }

    // GoogleTest builds a new fixture for each test, so each one starts with its own root.
    korvo::test::ScopedHostRoot root_;
};

TEST_F(VersionedFiles, VersionAndCommentsOfBothTranslations) {
    // The two values match the two lookups in GetModuleComments, so the second pass is found only
    // through the fallback. It overwrites the same drv.sys.
    for (std::uint32_t translation : {0x040004B0u, 0x040904B0u}) {
        pal::modules::VersionResource r = pal::modules::MakeVersionResource(9, 2, 3, 4);
        r.translation = translation;
        r.strings = {{"Comments", "Change tracking build"}};
        const std::u16string path = Write("drv.sys", &r);
        const VS_FIXEDFILEINFO info = win::GetModuleVersion(path);
        EXPECT_EQ(win::FormatVersion(info.dwFileVersionMS, info.dwFileVersionLS), u"9.2.3.4");
        EXPECT_EQ(win::GetModuleComments(path), u"Change tracking build") << std::hex << translation;
    }
}

TEST_F(VersionedFiles, NoCommentsReadsAsEmptyText) {
    pal::modules::VersionResource r = pal::modules::MakeVersionResource(1, 0, 0, 0);
    // The resource has a string, only not this one, so the empty result comes from the failed
    // lookups and not from a missing resource.
    r.strings = {{"FileVersion", "1.0.0.0"}};
    EXPECT_EQ(win::GetModuleComments(Write("plain.exe", &r)), u"");
}

TEST_F(VersionedFiles, NoVersionResourceFailsWithItsSize) {
    const std::u16string path = Write("bare.exe", nullptr);
    struct Case {
        const char* what;
        std::u16string path;
        // The codes keep the two cases apart: 1813 for a file that has no version resource, 2 for
        // a file that does not exist.
        std::int32_t code;
    } cases[] = {{"no version resource", path, 1813}, {"no file", u"C:\\Images\\none.exe", 2}};
    for (const Case& c : cases) {
        // Both functions fail in the same inner call and add the same outer message, so one set of
        // checks serves both.
        for (int fn = 0; fn < 2; ++fn) {
            try {
                if (fn == 0)
                    win::GetModuleVersion(c.path);
                else
                    win::GetModuleComments(c.path);
                ADD_FAILURE() << c.what << ": no exception";
            } catch (const exc::win_sys_exc_t& e) {
                const std::string text = e.what();
                // The exception is wrapped twice on its way here, yet it must still arrive as
                // win_sys_exc_t with the code of the first failure.
                EXPECT_EQ(e.code(), c.code) << c.what;
                const std::string file(c.path.begin(), c.path.end());
                const auto size = text.find("Size of the version resource is unknown.");
                const auto property = text.find("Failed to get a file version property. File path: [" + file + "]");
                const auto module = text.find("Cannot retrieve the version of the specified module. Module path: [" +
                                              file + "].");
                EXPECT_NE(size, std::string::npos) << text;
                EXPECT_NE(property, std::string::npos) << text;
                EXPECT_NE(module, std::string::npos) << text;
                // The cause has to come first, followed by the property message and then the
                // module message.
                EXPECT_LT(size, property) << text;
                EXPECT_LT(property, module) << text;
            }
        }
    }
}

}  // namespace
