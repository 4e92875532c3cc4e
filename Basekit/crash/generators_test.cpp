/*
 * Checks how a dump type is chosen, what each dump generator writes or throws, and which generator
 * CreateDumpGenerator picks. Tests work with Windows-style paths and use HostPath to look at the
 * resulting files on the host. The out-of-process cases hand the generator a small shell script as
 * its recorder, so a test decides the exit code the generator sees. Failures come from removed
 * exports and injected file faults; the faults are cleared before the steps that must not meet
 * them.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Basekit/crash/crash_context.h"
#include "Basekit/crash/crash_test_util.h"
#include "Basekit/crash/legacy_dump_gen.h"
#include "Basekit/crash/minidump_gen.h"
#include "Basekit/crash/out_of_proc_dump_gen.h"
#include "Basekit/logging/memory_receiver.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/unicode.h"
#include "tests/support/test_support.h"

namespace {

using crash::test::FilesIn;
using crash::test::HostPath;
using crash::test::LinesWith;
using crash::win32::COutOfProcDumpGen;

// Only mode 0 consults the options. There non-zero flags win over the type, so 0x1002 comes back
// for both "Full" and "Normal"; with zero flags the exact, case-sensitive word "Full" gives
// 0x21907. Modes 1, 2 and -5 ignore the options: 2 gives 0x21907 although the type is "Normal",
// and -5 gives 0 although flags are set.
TEST(DumpTypeOfMode, FollowsTheModeAndTheOptions) {
    const struct {
        std::int32_t mode;
        std::uint32_t flags;
        std::string type;
        DWORD expected;
    } cases[] = {
        {2, 0, "Normal", 0x21907}, {1, 0, "Full", 0},           {-5, 7, "Full", 0},
        {0, 0, "Normal", 0},       {0, 0, "Full", 0x21907},     {0, 0, "full", 0},
        {0, 0, "Fully", 0},        {0, 0x1002, "Full", 0x1002}, {0, 0x1002, "Normal", 0x1002},
    };
    for (const auto& c : cases) {
        config::SOptions options;
        options.DumpTypeFlags = c.flags;
        options.DumpType = c.type;
        EXPECT_EQ(crash::win32::DumpTypeOfMode(c.mode, options), c.expected) << c.mode << " " << c.type;
    }
    // The table's defaults: a normal dump.
    EXPECT_EQ(crash::win32::DumpTypeOfMode(0), 0u);
}

// GoogleTest builds a new fixture object for each test, so root_ is set up before the body runs
// and torn down after it.
class GeneratorTest : public ::testing::Test {
protected:
    korvo::test::ScopedHostRoot root_;
};

TEST_F(GeneratorTest, InProcessMinidumpIsNumberedInTheFolder) {
    crash::win32::minidump_gen_t generator;
    logging::scoped_log_capture_t capture;
    generator.Generate(0, u"C:\\Crash", u"HVI", nullptr);
    // The same folder and prefix again: the second dump must take number 1 and leave number 0 in
    // place.
    generator.Generate(1, u"C:\\Crash", u"HVI", nullptr);
    EXPECT_EQ(FilesIn(HostPath(u"C:\\Crash")), (std::vector<std::string>{"HVI_crash_0.mdmp", "HVI_crash_1.mdmp"}));
    EXPECT_EQ(LinesWith(capture, "Writing dump. Dump path: C:\\Crash\\HVI_crash_1.mdmp.").size(), 1u);
    std::ifstream dump(HostPath(u"C:\\Crash\\HVI_crash_0.mdmp"), std::ios::binary);
    // Zeroed first, so a missing or short file fails the comparison with the four bytes that open
    // a minidump.
    char signature[4] = {};
    dump.read(signature, 4);
    EXPECT_EQ(std::string(signature, 4), "MDMP");
}

// Two failures at different times: without the export the constructor throws, and with deletion
// blocked the constructor works but Generate throws.
TEST_F(GeneratorTest, InProcessMinidumpFailuresCarryTheirEntries) {
    {
        // Bound to the inner block, so the generator built after it finds the export again.
        pal::ScopedExportRemoval removal("dbghelp.dll", "MiniDumpWriteDump");
        try {
            crash::win32::minidump_gen_t generator;
            // FAIL records the failure and returns from the test; it throws nothing, so the
            // handler below cannot swallow it.
            FAIL() << "no exception";
        } catch (const exc::win_sys_exc_t& e) {
            const std::string text = e.what();
            EXPECT_NE(text.find("MiniDumpWriteDump function is not exported from the dbghelp dynamic library."),
                      std::string::npos);
            EXPECT_NE(text.find("Minidump writer cannot be initialized."), std::string::npos);
        }
    }
    crash::win32::minidump_gen_t generator;
    ASSERT_TRUE(CreateDirectoryW(u"C:\\Crash", nullptr));
    // These files carry the KL prefix of the coming dump, which gives the cleanup something to
    // delete; the fault then makes that deletion fail.
    for (int i = 0; i < 20; ++i)
        crash::test::MakeFile(HostPath(u"C:\\Crash") + "/KL_crash_" + std::to_string(i) + ".mdmp", 100);
    pal::files::InjectFault(pal::files::FileOp::Delete, u"KL_crash_", ERROR_ACCESS_DENIED);
    try {
        generator.Generate(0, u"C:\\Crash", u"KL", nullptr);
        FAIL() << "no exception";
    } catch (const std::exception& e) {
        const std::string text = e.what();
        const auto cleanup = text.find("Cannot cleanup out of date dumps.");
        const auto naming = text.find("Cannot define the name of the next crash dump.");
        const auto stored = text.find("Crash details cannot be stored in minidump.");
        // The texts must run from the innermost cause to the outermost. A missing text gives npos,
        // the largest value, so a missing cleanup or naming entry breaks the chain of comparisons
        // by itself; only stored needs its own test.
        EXPECT_TRUE(cleanup < naming && naming < stored && stored != std::string::npos) << text;
    }
    pal::files::ClearFaults();
}

// Codes without a text of their own come back as decimal digits, as 113 does just past the end of
// the known range.
TEST(OutOfProcessGenerator, ExitCodeTexts) {
    const std::pair<DWORD, std::string> cases[] = {
        {0, "success"},
        {1, "unspecified failure"},
        {101, "invalid count of arguments"},
        {102, "invalid arguments"},
        {103, "cannot create dump folder"},
        {104, "cannot delete old dumps"},
        {105, "invalid dump name"},
        {106, "cannot create dump file"},
        {107, "cannot write dump content"},
        {108, "NTDLL is not loaded"},
        {109, "memset is not exported from NTDLL"},
        {110, "_vsnwprintf is not exported from NTDLL"},
        {111, "Access denied"},
        {112, "Process handle is invalid"},
        {113, "113"},
        {3221225477u, "3221225477"},
    };
    for (const auto& [code, text] : cases) EXPECT_EQ(COutOfProcDumpGen::ExitCodeText(code), text) << code;
}

// The "#!" line lets the host run these bytes as a program once they are in a file.
std::vector<std::uint8_t> Script(const std::string& body) {
    const std::string text = "#!/bin/sh\n" + body + "\n";
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

TEST_F(GeneratorTest, TheRecorderFileLivesAsLongAsTheGenerator) {
    const auto image = Script("exit 0");
    // Declared outside the block so that the path can still be checked after the generator is
    // gone.
    std::u16string path;
    {
        logging::scoped_log_capture_t capture;
        COutOfProcDumpGen generator(image.data(), static_cast<std::uint32_t>(image.size()), u"C:\\Crash");
        path = generator.RecorderPath();
        // In the temporary folder, named after a new GUID.
        EXPECT_EQ(path.rfind(u"C:\\Windows\\TEMP\\KorvoDumpRecorder{", 0), 0u) << util::WideToUtf8(path);
        EXPECT_EQ(path.back(), u'}');
        EXPECT_TRUE(crash::test::Exists(HostPath(path)));
        // The handle refers to the current process, the one to be dumped, and not to the recorder.
        EXPECT_EQ(GetProcessId(generator.ProcessHandle()), GetCurrentProcessId());
        EXPECT_EQ(LinesWith(capture, "Out-of-process dump generator file path: " + util::WideToUtf8(path)).size(), 1u);
        // Exit code 0 is success, so this call must return without throwing.
        generator.Generate(0, u"C:\\Crash", u"KL", nullptr);
    }
    EXPECT_FALSE(crash::test::Exists(HostPath(path)));
}

TEST_F(GeneratorTest, WithoutATemporaryFolderTheRecorderGoesToTheDumpFolder) {
    // A folder on a drive that does not exist makes the temporary path unusable.
    ASSERT_TRUE(SetEnvironmentVariableW(u"TMP", u"Q:\\no drive"));
    const auto image = Script("exit 0");
    logging::scoped_log_capture_t capture;
    {
        COutOfProcDumpGen generator(image.data(), static_cast<std::uint32_t>(image.size()), u"C:\\Crash");
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        EXPECT_EQ(generator.RecorderPath().rfind(u"C:\\Crash\\KorvoDumpRecorder{", 0), 0u);
    }
    // The environment belongs to the whole process, and other tests expect the recorder under this
    // folder.
    SetEnvironmentVariableW(u"TMP", u"C:\\Windows\\TEMP");
    EXPECT_EQ(LinesWith(capture, "Cannot use temp path.").size(), 1u);
}

// The arguments are, in order, the recorder path, process handle, address of the exception
// pointers, thread id, dump type, the number 20, folder and file name prefix.
TEST_F(GeneratorTest, CommandLineNamesItsProcessExceptionAndDumps) {
    const auto image = Script("exit 0");
    COutOfProcDumpGen generator(image.data(), static_cast<std::uint32_t>(image.size()), u"C:\\Crash");
    EXCEPTION_POINTERS pointers{};
    const std::string handle = std::to_string(reinterpret_cast<std::uintptr_t>(generator.ProcessHandle()));
    const std::string address = std::to_string(reinterpret_cast<std::uintptr_t>(&pointers));
    const std::string thread = std::to_string(GetCurrentThreadId());
    const std::string quotedPath = "\"" + util::WideToUtf8(generator.RecorderPath()) + "\" ";
    EXPECT_EQ(util::WideToUtf8(generator.BuildCommandLine(0, u"C:\\Logs", u"KL", &pointers)),
              quotedPath + handle + " " + address + " " + thread + " 0 20 \"C:\\Logs\" \"KL_crash_\"");
    // The edge cases: null pointers become 0, an empty folder becomes ".", and mode 2 gives
    // 137479, which is 0x21907 in decimal.
    EXPECT_EQ(util::WideToUtf8(generator.BuildCommandLine(2, u"", u"HVI", nullptr)),
              quotedPath + handle + " 0 " + thread + " 137479 20 \".\" \"HVI_crash_\"");
}

TEST_F(GeneratorTest, RecorderFailuresBecomeExceptionsWithTheirTexts) {
    const struct {
        std::string body;
        std::string text;
    } cases[] = {
        {"exit 104", "Dump generator process failed with 104: cannot delete old dumps"},
        {"exit 7", "Dump generator process failed with 7: 7"},
        // The recorder itself crashed.
        {"kill -SEGV $$", "Dump generator process failed with 3221225477: 3221225477"},
    };
    // A known code gets its text and an unknown one its number twice. The script that kills itself
    // with SIGSEGV must show up as 3221225477, which is 0xC0000005, the Windows access violation
    // code.
    for (const auto& c : cases) {
        const auto image = Script(c.body);
        COutOfProcDumpGen generator(image.data(), static_cast<std::uint32_t>(image.size()), u"C:\\Crash");
        // Starts after the constructor, so only what Generate logs is captured.
        logging::scoped_log_capture_t capture;
        try {
            generator.Generate(0, u"C:\\Crash", u"KL", nullptr);
            FAIL() << "no exception for " << c.body;
        } catch (const exc::runtime_exc_t& e) {
            EXPECT_EQ(std::string(e.what()), c.text);
        }
        EXPECT_EQ(LinesWith(capture, "Generating dump to [C:\\Crash] Failed.").size(), 1u) << capture.text();
    }
    // With exec the sleeping program replaces the shell, so the process waited for is the sleeper
    // itself.
    const auto sleeping = Script("exec sleep 3");
    COutOfProcDumpGen generator(sleeping.data(), static_cast<std::uint32_t>(sleeping.size()), u"C:\\Crash");
    // This wait has to run out well before the three seconds of sleep do.
    generator.SetRecorderWait(50);
    try {
        generator.RunRecorder(generator.BuildCommandLine(0, u"C:\\Crash", u"KL", nullptr));
        FAIL() << "no time-out";
    } catch (const exc::runtime_exc_t& e) {
        EXPECT_EQ(std::string(e.what()), "Timed out waiting for dump generator process to finish");
    }
}

// With a recorder requested and available the family does not matter. Otherwise 500 gives the
// legacy report, while 0, 510 and 10000 give a minidump.
TEST_F(GeneratorTest, TheChoiceOfGenerator) {
    const auto image = Script("exit 0");
    struct Case {
        bool outOfProcess;
        std::uint32_t family;
        const char* expected;
    } cases[] = {
        {true, 10000, "out-of-process"}, {false, 0, "minidump"}, {false, 510, "minidump"},
        {false, 10000, "minidump"},      {false, 500, "legacy"},
    };
    // Names the generator by its dynamic type; a null pointer fails each cast and yields "none".
    auto kind = [](const std::shared_ptr<crash::win32::dump_gen_base_t>& g) -> std::string {
        if (std::dynamic_pointer_cast<COutOfProcDumpGen>(g)) return "out-of-process";
        if (std::dynamic_pointer_cast<crash::win32::minidump_gen_t>(g)) return "minidump";
        if (std::dynamic_pointer_cast<crash::win32::legacy_dump_gen_t>(g)) return "legacy";
        return "none";
    };
    for (const auto& c : cases)
        EXPECT_EQ(kind(crash::CreateDumpGenerator(u"C:\\Crash", c.outOfProcess, c.family, image)), c.expected)
            << c.family;

    // A recorder that cannot be written falls back, with the failure logged.
    pal::files::InjectFault(pal::files::FileOp::Open, u"KorvoDumpRecorder", ERROR_ACCESS_DENIED);
    {
        logging::scoped_log_capture_t capture;
        EXPECT_EQ(kind(crash::CreateDumpGenerator(u"C:\\Crash", true, 600, image)), "minidump");
        EXPECT_EQ(LinesWith(capture, "Failed to create out-of-process dump generator").size(), 1u);
    }
    // Cleared first, so that the next case fails for its empty image and not for the blocked file.
    pal::files::ClearFaults();
    // So does a program that handed over no recorder.
    {
        logging::scoped_log_capture_t capture;
        EXPECT_EQ(kind(crash::CreateDumpGenerator(u"C:\\Crash", true, 600, {})), "minidump");
        EXPECT_EQ(LinesWith(capture, "no dump recorder image").size(), 1u) << capture.text();
    }
    // Without a minidump writer the legacy report is left.
    pal::ScopedExportRemoval removal("dbghelp.dll", "MiniDumpWriteDump");
    // Family 600 gave a minidump above, so the missing export alone accounts for the change.
    EXPECT_EQ(kind(crash::CreateDumpGenerator(u"C:\\Crash", false, 600, image)), "legacy");
}

}  // namespace
