/*
 * Creates, reopens and reads back files by Windows path, then checks that failed opens return the
 * right errno value and reset the descriptor.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <unistd.h>

#include <io.h>
#include <windows.h>

#include "tests/support/test_support.h"

namespace {

class CrtIoTest : public ::testing::Test {
protected:
    korvo::test::ScopedHostRoot root_;
};

// Rewinds first, so the whole file is returned wherever the last write ended.
std::string ReadAll(int fd) {
    std::string out;
    char buf[256];
    ::lseek(fd, 0, SEEK_SET);
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
}

TEST_F(CrtIoTest, OpensByWindowsPathWithoutTruncating) {
    int fd = -1;
    ASSERT_EQ(
        _wsopen_s(&fd, u"C:\\Windows\\Temp\\a.bin", _O_WRONLY | _O_CREAT | _O_BINARY, _SH_DENYNO, _S_IREAD | _S_IWRITE),
        0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "abcdef", 6), 6);
    EXPECT_EQ(_close(fd), 0);
    // The same path in other letter case must find the file just created.
    EXPECT_NE(GetFileAttributesW(u"C:\\WINDOWS\\temp\\A.BIN"), INVALID_FILE_ATTRIBUTES);

    // Opening again keeps the content; writing starts at the beginning.
    ASSERT_EQ(
        _wsopen_s(&fd, u"C:\\windows\\temp\\A.bin", _O_RDWR | _O_CREAT | _O_BINARY, _SH_DENYNO, _S_IREAD | _S_IWRITE),
        0);
    ASSERT_EQ(::write(fd, "XY", 2), 2);
    // Without _O_TRUNC "abcdef" survives, and two bytes written at offset 0 make it "XYcdef".
    EXPECT_EQ(ReadAll(fd), "XYcdef");
    _close(fd);
}

TEST_F(CrtIoTest, FailuresGiveErrnoValues) {
    struct Case {
        const char16_t* path;
        int flags, share;
        errno_t expected;
    };
    // In order: a missing folder, which _O_CREAT does not create; a missing file; a folder opened
    // for writing; a sharing mode with low bits set.
    const Case cases[] = {
        {u"C:\\missing\\a.bin", _O_WRONLY | _O_CREAT, _SH_DENYNO, ENOENT},
        {u"C:\\Windows\\Temp\\none.bin", _O_RDONLY, _SH_DENYNO, ENOENT},
        {u"C:\\Windows\\Temp", _O_WRONLY, _SH_DENYNO, EACCES},
        {u"C:\\Windows\\Temp\\b.bin", _O_WRONLY | _O_CREAT, 0x15, EINVAL},
    };
    for (const Case& c : cases) {
        // Starts as 7, so a -1 afterwards must come from the call.
        int fd = 7;
        EXPECT_EQ(_wsopen_s(&fd, c.path, c.flags, c.share, _S_IREAD | _S_IWRITE), c.expected);
        EXPECT_EQ(fd, -1);
    }
    EXPECT_EQ(_close(-1), -1);
}

}  // namespace
