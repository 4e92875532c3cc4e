#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "Pal/filereplace/filereplace.h"
#include "tests/support/test_support.h"

namespace {

using pal::filereplace::ReplaceFile;

TEST(ReplaceFile, ReplacesTheFileWholeAndLeavesNothingBeside) {
    korvo::test::ScopedHostRoot root;
    const std::string path = root.Path() + "/table.txt";
    std::ofstream(path) << "old and longer";
    const auto written = ReplaceFile(path, "new", 0600);
    EXPECT_EQ(written.error, 0) << written.text;
    EXPECT_EQ(written.text, "");
    EXPECT_EQ(korvo::test::ReadText(path), "new");
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_FALSE(std::filesystem::exists(pal::filereplace::NewFileOf(path)));
}

// A disk that fills up half-way through the new contents, and a folder that
// cannot be written in: the old file stays as it was, the failure names the
// file and its cause, and no new file is left behind.
TEST(ReplaceFile, AFullOrReadOnlyDiskKeepsTheOldFileAndSaysWhy) {
    enum class Disk { Full, ReadOnly };
    const struct {
        Disk disk;
        int error;
        const char* step;
    } cases[] = {
        {Disk::Full, EFBIG, "cannot write "},
        {Disk::ReadOnly, EACCES, "cannot create "},
    };
    for (const auto& c : cases) {
        korvo::test::ScopedHostRoot root;
        const std::string path = root.Path() + "/table.txt";
        const std::string old(600, 'o');
        std::ofstream(path) << old;
        pal::filereplace::Result written;
        {
            std::optional<korvo::test::ScopedFileSizeLimit> full;
            std::optional<korvo::test::ScopedReadOnlyFolder> readOnly;
            if (c.disk == Disk::Full)
                full.emplace(100);
            else
                readOnly.emplace(root.Path());
            written = ReplaceFile(path, std::string(500, 'n'));
        }
        EXPECT_EQ(written.error, c.error) << written.text;
        EXPECT_EQ(written.text.rfind(c.step + pal::filereplace::NewFileOf(path) + ": ", 0), 0u) << written.text;
        EXPECT_EQ(korvo::test::ReadText(path), old);
        EXPECT_FALSE(std::filesystem::exists(pal::filereplace::NewFileOf(path)));
    }
}

}  // namespace
