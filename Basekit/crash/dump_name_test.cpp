/*
 * Tests the clean-up and numbering of dumps on real files in a private host root. The fixture
 * makes C:\Dumps and keeps its host path, so the tests can place files with chosen write times
 * directly and call NextDumpName with the Windows path. Injected faults stand for files that
 * cannot be deleted and for a search that fails. NextDumpName creates no dump itself, so the file
 * counts afterwards show just what it deleted.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "Basekit/crash/crash_test_util.h"
#include "Basekit/crash/dump_name.h"
#include "Basekit/logging/memory_receiver.h"
#include "tests/support/test_support.h"

namespace {

using crash::test::FilesIn;
using crash::test::HostPath;
using crash::test::LinesWith;
using crash::test::MakeFile;

class DumpNameTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The root member is constructed before SetUp runs, so the folder is created inside the
        // private root.
        ASSERT_TRUE(CreateDirectoryW(u"C:\\Dumps", nullptr));
        dir_ = HostPath(u"C:\\Dumps");
    }
    std::string Name(const std::string& name) { return dir_ + "/" + name; }

    korvo::test::ScopedHostRoot root_;
    std::string dir_;
};

TEST_F(DumpNameTest, OldestDumpsGoUntilFewerThanTwentyRemain) {
    // 25 dumps, number i written at time 1000 + i; the oldest are 0 to 5.
    for (int i = 0; i < 25; ++i) MakeFile(Name("KL_crash_" + std::to_string(i) + ".mdmp"), 1000 + i);
    MakeFile(Name("HVI_crash_0.mdmp"), 1);  // another prefix is not counted
    logging::scoped_log_capture_t capture;
    // Number 0 is free again because its file was the oldest and has just been deleted.
    EXPECT_EQ(crash::NextDumpName(u"KL", u"C:\\Dumps", u"mdmp"), u"C:\\Dumps\\KL_crash_0.mdmp");
    const auto files = FilesIn(dir_);
    std::set<std::string> left(files.begin(), files.end());
    for (int i = 0; i < 6; ++i) EXPECT_EQ(left.count("KL_crash_" + std::to_string(i) + ".mdmp"), 0u) << i;
    for (int i = 6; i < 25; ++i) EXPECT_EQ(left.count("KL_crash_" + std::to_string(i) + ".mdmp"), 1u) << i;
    // 19 dumps of the prefix remain, plus the one of the other prefix, although that is the oldest
    // file of all.
    EXPECT_EQ(left.size(), 19u + 1u);
    const auto deleted = LinesWith(capture, "deleted.");
    ASSERT_EQ(deleted.size(), 6u);
    // The first deletion logged is that of the oldest dump, which shows the order.
    EXPECT_NE(deleted[0].find("Dump [C:\\Dumps\\KL_crash_0.mdmp] deleted."), std::string::npos) << deleted[0];
}

TEST_F(DumpNameTest, TheLowestFreeIdentifierIsTaken) {
    const struct {
        std::vector<std::string> existing;
        std::u16string expected;
    } cases[] = {
        {{}, u"C:\\Dumps\\KL_crash_0.mdmp"},
        {{"KL_crash_0.mdmp", "KL_crash_2.mdmp"}, u"C:\\Dumps\\KL_crash_1.mdmp"},
        // Names compare without regard to case.
        {{"kl_CRASH_0.MDMP"}, u"C:\\Dumps\\KL_crash_1.mdmp"},
        // Dumps with the same time stamp all count: neither is overwritten.
        {{"KL_crash_0.mdmp", "KL_crash_1.mdmp", "KL_crash_3.mdmp"}, u"C:\\Dumps\\KL_crash_2.mdmp"},
    };
    for (const auto& c : cases) {
        // The cases share one folder, so the files of the case before are removed first.
        for (const auto& f : FilesIn(dir_)) std::remove(Name(f).c_str());
        // All files get the same time, so a collection that kept one entry per time would miss
        // some of the names.
        for (const auto& name : c.existing) MakeFile(Name(name), 5000);
        EXPECT_EQ(crash::NextDumpName(u"KL", u"C:\\Dumps", u"mdmp"), c.expected);
        // Below the limit nothing is deleted, and the chosen name is not created either.
        EXPECT_EQ(FilesIn(dir_).size(), c.existing.size());
    }
}

TEST_F(DumpNameTest, MissingFolderIsCreatedAndTheExtensionMayHaveItsDot) {
    // Neither Logs nor Crashes exists yet, so both levels must be created. The extension ".log"
    // gives one dot in the name, not two.
    EXPECT_EQ(crash::NextDumpName(u"HVI", u"C:\\Logs\\Crashes", u".log"), u"C:\\Logs\\Crashes\\HVI_crash_0.log");
    EXPECT_TRUE(crash::test::Exists(HostPath(u"C:\\Logs\\Crashes")));
}

TEST_F(DumpNameTest, DumpsThatCannotBeDeletedStopTheNaming) {
    // Exactly 20 files: the limit itself already calls for one deletion, since fewer than 20 must
    // remain.
    for (int i = 0; i < 20; ++i) MakeFile(Name("KL_crash_" + std::to_string(i) + ".mdmp"), 1000 + i);
    pal::files::InjectFault(pal::files::FileOp::Delete, u"KL_crash_", ERROR_ACCESS_DENIED);
    logging::scoped_log_capture_t capture;
    try {
        crash::NextDumpName(u"KL", u"C:\\Dumps", u"mdmp");
        FAIL() << "no exception";
    } catch (const std::exception& e) {
        const std::string text = e.what();
        const auto cleanup = text.find(
            "Cannot cleanup out of date dumps. There are [20] dumps stored. Maximum allowed dumps number: [20].");
        const auto naming = text.find("Cannot define the name of the next crash dump. Dumps folder: [C:\\Dumps].");
        EXPECT_NE(cleanup, std::string::npos) << text;
        EXPECT_NE(naming, std::string::npos) << text;
        // The cause stands before the message of the outer level, because each rethrow appends its
        // text.
        EXPECT_LT(cleanup, naming);
    }
    // Faults are set outside the fixture, so they are cleared here before other tests use the
    // files.
    pal::files::ClearFaults();
    // One line per file: after a failed deletion the loop goes on to the next dump instead of
    // stopping at the first.
    EXPECT_EQ(LinesWith(capture, "Old dump cannot be removed. Dump path: [C:\\Dumps\\KL_crash_").size(), 20u);
    EXPECT_EQ(FilesIn(dir_).size(), 20u);
}

TEST_F(DumpNameTest, AFailedSearchNamesTheFolderAndTheExtension) {
    // The fault is not one of the two codes that mean "no match", so it must come out as an
    // exception rather than as an empty folder.
    pal::files::InjectFault(pal::files::FileOp::Find, u"KL_crash_", ERROR_ACCESS_DENIED, 1);
    try {
        crash::NextDumpName(u"KL", u"C:\\Dumps", u"mdmp");
        FAIL() << "no exception";
    } catch (const std::exception& e) {
        // The inner message names the extension as the caller gave it, here without a dot.
        EXPECT_NE(std::string(e.what()).find(
                      "Unable to enumerate dumps stored in a folder. Folder: [C:\\Dumps]. Dump extension: [mdmp]."),
                  std::string::npos)
            << e.what();
    }
    pal::files::ClearFaults();
}

}  // namespace
