#include "tools/regtool/regtool.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "Pal/regformat/regfile.h"
#include "Pal/regformat/regtext.h"
#include "Pal/textcodec/textcodec.h"
#include "tests/support/test_support.h"

using tools::regtool::Run;

namespace {

struct Result {
    int code;
    std::string out, err;
};

Result Tool(std::vector<std::string> args) {
    std::ostringstream out, err;
    int code = Run(args, out, err);
    return {code, out.str(), err.str()};
}

void WriteFile(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

const std::string kFixture =
    "Windows Registry Editor Version 5.00\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvo\\Korvo Backup Installer]\r\n"
    "\"ServerCertificateThumbprint\"=\"0123abcd\"\r\n"
    "\"KeepUsedCertificates\"=dword:00000001\r\n\r\n";

std::string FixtureAsUtf16Le() {
    return pal::registry::EncodeUtf16Le(pal::textcodec::Utf8ToUtf16(kFixture, pal::textcodec::BadInput::Refuse).text,
                                        true);
}

}  // namespace

TEST(RegTool, ImportExportDeleteAndCheck) {
    korvo::test::ScopedHostRoot root;
    const std::string file = root.Path() + "/in.reg";
    WriteFile(file, FixtureAsUtf16Le());

    EXPECT_EQ(Tool({"import", file}).code, 0);
    Result dump = Tool({"export", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvo"});
    EXPECT_EQ(dump.code, 0);
    EXPECT_EQ(dump.out,
              "Windows Registry Editor Version 5.00\r\n\r\n"
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvo]\r\n\r\n" +
                  kFixture.substr(kFixture.find("[HKEY")));

    // A file export is the standard UTF-16LE form and loads again.
    const std::string out = root.Path() + "/out.reg";
    EXPECT_EQ(Tool({"export", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvo\\Korvo Backup Installer", out}).code, 0);
    EXPECT_EQ(ReadFile(out), FixtureAsUtf16Le());

    EXPECT_EQ(Tool({"delete", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvo"}).code, 0);
    EXPECT_EQ(Tool({"export", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvo"}).code, 1);
    EXPECT_EQ(Tool({"import", out}).code, 0);
    EXPECT_EQ(Tool({"export", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvo\\Korvo Backup Installer"}).out, kFixture);
    Result check = Tool({"check"});
    EXPECT_EQ(check.code, 0) << check.err;
}

TEST(RegTool, AFolderIsImportedFileByFileInNameOrder) {
    korvo::test::ScopedHostRoot root;
    const std::string folder = root.Path() + "/fixture";
    std::filesystem::create_directories(folder + "/sub.reg");  // a folder, not a file of it
    const std::string head = "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\F]\r\n";
    WriteFile(folder + "/b.reg", head + "\"v\"=\"second\"\r\n\"b\"=\"b\"\r\n");
    WriteFile(folder + "/a.reg", head + "\"v\"=\"first\"\r\n\"a\"=\"a\"\r\n");
    WriteFile(folder + "/c.txt", head + "\"v\"=\"not a registry file\"\r\n");
    ASSERT_EQ(Tool({"import", folder}).code, 0);
    EXPECT_EQ(Tool({"export", "HKEY_LOCAL_MACHINE\\SOFTWARE\\F"}).out,
              head + "\"v\"=\"second\"\r\n\"a\"=\"a\"\r\n\"b\"=\"b\"\r\n\r\n");
    // A file that does not read names itself, and the files after it are not imported.
    WriteFile(folder + "/a.reg", head + "\"v\"=nonsense\r\n");
    WriteFile(folder + "/b.reg", head + "\"late\"=\"x\"\r\n");
    const Result bad = Tool({"import", folder});
    EXPECT_EQ(bad.code, 1);
    EXPECT_NE(bad.err.find(folder + "/a.reg: "), std::string::npos) << bad.err;
    EXPECT_EQ(Tool({"export", "HKEY_LOCAL_MACHINE\\SOFTWARE\\F"}).out.find("late"), std::string::npos);
}

TEST(RegTool, RootOptionAndFailures) {
    korvo::test::ScopedHostRoot root;
    korvo::test::ScopedHostRoot other;
    EXPECT_EQ(Tool({"--root", root.Path(), "path"}).out, root.Path() + "/registry/hklm.db\n");

    const std::string bad = other.Path() + "/bad.reg";
    WriteFile(bad, "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\X]\r\n\"v\"=nonsense\r\n");
    Result r = Tool({"import", bad});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("line 4:"), std::string::npos) << r.err;

    struct Case {
        std::vector<std::string> args;
        int code;
    };
    const Case cases[] = {
        {{}, 2},
        {{"frobnicate"}, 2},
        {{"import"}, 2},
        {{"export"}, 2},
        {{"delete", "HKEY_LOCAL_MACHINE\\a", "extra"}, 2},
        {{"import", other.Path() + "/missing.reg"}, 1},
        {{"export", "HKEY_CURRENT_USER\\Software"}, 1},
        {{"delete", "HKEY_LOCAL_MACHINE"}, 1},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        EXPECT_EQ(Tool(c.args).code, c.code) << joined;
    }
}
