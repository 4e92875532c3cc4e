#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include <windows.h>
#include <zlib.h>

#include "Basekit/logging/log_section.h"
#include "Basekit/logging/log_start.h"
#include "Basekit/logging/receivers/log_file_names.h"
#include "Basekit/logging/receivers/log_open.h"
#include "Basekit/logging/receivers/receivers.h"
#include "Basekit/logging/receivers/receivers_test_util.h"
#include "Basekit/logging/receivers/rotation.h"
#include "Basekit/logging/receivers/win_log_file.h"
#include "Basekit/logging/receivers/zip_writer.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/format.h"
#include "Pal/rm/restartmanager.h"
#include "tests/support/test_support.h"

namespace {

using receivers_test::HostPath;
using receivers_test::SetProductDword;

std::string ReadHostFile(const std::string& hostPath) {
    std::ifstream in(hostPath, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string RunCommand(const std::string& command, int& status) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) {
        status = -1;
        return out;
    }
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    status = pclose(p);
    return out;
}

bool Exists(const std::string& windowsPath) {
    std::u16string wide(windowsPath.begin(), windowsPath.end());
    return GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES;
}

void WriteWindowsFile(const std::string& windowsPath, const std::string& text) {
    std::u16string wide(windowsPath.begin(), windowsPath.end());
    HANDLE h = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(h);
}

class RotationTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(CreateDirectoryW(u"C:\\logs", nullptr)); }
    korvo::test::ScopedHostRoot root_;
};

// ---- the gzip writer -------------------------------------------------------------------

TEST_F(RotationTest, ZipWriterProducesAGzipFileZlibReadsBack) {
    std::string data;
    for (int i = 0; i < 20000; ++i) data += "line " + std::to_string(i) + "\r\n";
    {
        util::zip_writer_t writer("C:\\logs\\a.log.gz");
        writer.write(data.data(), static_cast<std::int32_t>(data.size() / 2));
        writer.write(data.data() + data.size() / 2, static_cast<std::int32_t>(data.size() - data.size() / 2));
        EXPECT_FALSE(Exists("C:\\logs\\a.log.gz")) << "the archive's name is taken only once it is whole";
        writer.close();
    }
    EXPECT_FALSE(Exists("C:\\logs\\a.log.gz.part"));
    const std::string host = HostPath("C:\\logs\\a.log.gz");
    gzFile in = gzopen(host.c_str(), "rb");
    ASSERT_NE(in, nullptr);
    std::string back;
    char buf[8192];
    int n;
    while ((n = gzread(in, buf, sizeof buf)) > 0) back.append(buf, n);
    gzclose(in);
    EXPECT_EQ(back, data);
}

TEST_F(RotationTest, AnAbandonedZipWriterLeavesNoFile) {
    WriteWindowsFile("C:\\logs\\a.log.gz", "older");
    {
        util::zip_writer_t writer("C:\\logs\\a.log.gz");
        writer.write("abc", 3);
    }
    EXPECT_FALSE(Exists("C:\\logs\\a.log.gz.part"));
    EXPECT_EQ(ReadHostFile(HostPath("C:\\logs\\a.log.gz")), "older");
}

TEST_F(RotationTest, ZipWriterOpenFailureNamesPathAndErrno) {
    try {
        util::zip_writer_t writer("C:\\missing\\a.log.gz");
        FAIL() << "no exception";
    } catch (const exc::runtime_exc_t& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("Failed to open gzip file (error code: 2) : C:\\missing\\a.log.gz"), std::string::npos)
            << what;
        EXPECT_NE(what.find("Failed to open GZ archive [C:\\missing\\a.log.gz]. Errno: 2"), std::string::npos) << what;
    }
}

// ---- ageing ------------------------------------------------------------------------------

// The archives of C:\logs\app.log.gz present, by age, with their content.
std::map<int, std::string> Archives(int upTo) {
    std::map<int, std::string> out;
    for (int n = 0; n <= upTo; ++n) {
        const std::string name = win::fs::MakeAgedFileName("C:\\logs\\app.log.gz", ".log.gz", n);
        if (Exists(name)) out[n] = ReadHostFile(HostPath(name));
    }
    return out;
}

void MakeArchives(const std::map<int, std::string>& archives) {
    for (const auto& [n, content] : archives)
        WriteWindowsFile(win::fs::MakeAgedFileName("C:\\logs\\app.log.gz", ".log.gz", n), content);
}

// Lines of pseudo-random letters, which zlib cannot squeeze much.
std::string NoisyLog(std::size_t bytes) {
    std::string text;
    std::uint32_t x = 12345;
    while (text.size() < bytes) {
        for (int i = 0; i < 78; ++i) {
            x = x * 1103515245u + 12345u;
            text += static_cast<char>('a' + (x >> 16) % 26);
        }
        text += "\r\n";
    }
    return text;
}

// The size of the gzip file that zlib makes of `data` at level 9, as the writer does.
std::size_t GzipSize(const std::string& data, const std::string& scratch) {
    gzFile out = gzopen(scratch.c_str(), "wb9");
    if (!out) return 0;
    gzwrite(out, data.data(), static_cast<unsigned>(data.size()));
    gzclose(out);
    return ReadHostFile(scratch).size();
}

// While it lives, no file of this process grows beyond `limit` bytes: a write
// beyond fails with EFBIG, as one on a full disk fails with ENOSPC.
class ScopedFileSizeLimit {
public:
    explicit ScopedFileSizeLimit(std::uint64_t limit) {
        previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &previous_);
        rlimit l = previous_;
        l.rlim_cur = limit;
        setrlimit(RLIMIT_FSIZE, &l);
    }
    ~ScopedFileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previousHandler_);
    }

private:
    rlimit previous_{};
    void (*previousHandler_)(int) = nullptr;
};

// Rotates C:\logs\app.log (limits 4096 bytes, 3 archives) with files limited
// to args[0] bytes when given. Writes the failure text to C:\logs\failure.txt.
// Exit code: 0 rotated, 1 failed, 2 did not rotate.
KORVO_TEST_CHILD(rotate_on_a_filling_disk) {
    auto receiver = std::make_shared<win::win_log_file_t>("C:\\logs\\app.log");
    std::string failure;
    int code = 2;
    {
        std::optional<ScopedFileSizeLimit> limit;
        if (!args.empty()) limit.emplace(std::stoull(args[0]));
        try {
            code = logging::receiver::rotate_if_needed(receiver) ? 0 : 2;
        } catch (const std::exception& e) {
            failure = e.what();
            code = 1;
        }
    }
    WriteWindowsFile("C:\\logs\\failure.txt", failure);
    return code;
}

TEST_F(RotationTest, AnArchiveThatCannotBeCompletedLeavesTheLogWholeAndGoes) {
    SetProductDword(u"AgentMaxLogSize", 4096);
    SetProductDword(u"AgentMaxLogCount", 3);
    const std::string content = NoisyLog(200 * 1024);
    const std::size_t gzipSize = GzipSize(content, root_.Path() + "/probe.gz");
    // Large enough that the writer passes blocks to the file before it closes.
    ASSERT_GT(gzipSize, 4 * 8192u);
    struct Case {
        const char* name;
        std::uint64_t fileLimit;
        std::vector<std::string> texts;
    };
    const Case cases[] = {
        // The disk fills while the stream's last blocks are written.
        {"the close fails",
         gzipSize - 10,
         {"Error code: -1\nFile too large (errno 27)\nCannot close GZ archive [C:\\logs\\app.log.gz].",
          "Cannot compress log file. Log: [C:\\logs\\app.log].",
          "Unable to validate log size limit. Log path: [C:\\logs\\app.log]."}},
        {"a write fails",
         100,
         {"Error code: -1\nFile too large\nCannot add data to the GZ archive [C:\\logs\\app.log.gz].",
          "Cannot compress log file. Log: [C:\\logs\\app.log]."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteWindowsFile("C:\\logs\\app.log", content);
        MakeArchives({{0, "older"}});
        korvo::test::ChildProcess failing("rotate_on_a_filling_disk", {std::to_string(c.fileLimit)});
        ASSERT_EQ(failing.Wait(), 1);
        const std::string failure = ReadHostFile(HostPath("C:\\logs\\failure.txt"));
        for (const std::string& text : c.texts)
            EXPECT_NE(failure.find(text), std::string::npos) << text << "\n" << failure;
        // The log byte for byte as it was; no incomplete archive; the older one aged.
        EXPECT_TRUE(ReadHostFile(HostPath("C:\\logs\\app.log")) == content);
        EXPECT_EQ(Archives(5), (std::map<int, std::string>{{1, "older"}}));

        // With room again the next rotation archives the whole log and empties it.
        korvo::test::ChildProcess roomy("rotate_on_a_filling_disk");
        ASSERT_EQ(roomy.Wait(), 0);
        int status = 0;
        EXPECT_TRUE(RunCommand("zcat '" + HostPath("C:\\logs\\app.log.gz") + "'", status) == content);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(ReadHostFile(HostPath("C:\\logs\\app.log")), "");
        EXPECT_EQ(Archives(5).at(1), "older") << "the new archive took the free newest name";
        for (int n = 0; n <= 5; ++n) {
            const std::string name = win::fs::MakeAgedFileName("C:\\logs\\app.log.gz", ".log.gz", n);
            DeleteFileW(std::u16string(name.begin(), name.end()).c_str());
        }
    }
}

TEST_F(RotationTest, AgeFilesMovesTheTakenRunUpAndDropsTheOldest) {
    struct Case {
        const char* name;
        std::uint32_t count;
        std::map<int, std::string> before, after;
    };
    const std::vector<Case> cases = {
        {"nothing yet", 10, {}, {}},
        {"newest only", 10, {{0, "a"}}, {{1, "a"}}},
        {"full history", 2, {{0, "a"}, {1, "b"}, {2, "c"}}, {{1, "a"}, {2, "b"}}},
        {"count 0 replaces the newest", 0, {{0, "a"}}, {}},
        {"a gap stops the move", 3, {{0, "a"}, {1, "b"}, {3, "d"}}, {{1, "a"}, {2, "b"}, {3, "d"}}},
        {"newest missing: nothing moves", 3, {{1, "b"}, {2, "c"}}, {{1, "b"}, {2, "c"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int n = 0; n <= 12; ++n) {
            const std::string name = win::fs::MakeAgedFileName("C:\\logs\\app.log.gz", ".log.gz", n);
            DeleteFileW(std::u16string(name.begin(), name.end()).c_str());
        }
        MakeArchives(c.before);
        win::fs::AgeFiles("C:\\logs\\app.log.gz", ".log.gz", c.count);
        EXPECT_EQ(Archives(12), c.after);
    }
}

TEST_F(RotationTest, LockedArchiveFailsAgeingWithoutLosingHistory) {
    MakeArchives({{0, "a"}, {1, "b"}, {2, "c"}, {3, "d"}});
    HANDLE lock = CreateFileW(u"C:\\logs\\app.1.log.gz", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                              nullptr);
    ASSERT_NE(lock, INVALID_HANDLE_VALUE);
    for (int attempt = 0; attempt < 3; ++attempt) {
        try {
            win::fs::AgeFiles("C:\\logs\\app.log.gz", ".log.gz", 3);
            FAIL() << "no exception";
        } catch (const exc::exc_base_t& e) {
            EXPECT_NE(std::string(e.what()).find("locked by 1 processes"), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(
                          "Cannot age file. File path: [C:\\logs\\app.log.gz]. Extension: [.log.gz]. Ages limit: [3]."),
                      std::string::npos);
        }
        // The oldest went once; every retry leaves the rest where it was.
        EXPECT_EQ(Archives(5), (std::map<int, std::string>{{0, "a"}, {1, "b"}, {3, "c"}})) << "attempt " << attempt;
    }
    CloseHandle(lock);
    win::fs::AgeFiles("C:\\logs\\app.log.gz", ".log.gz", 3);
    EXPECT_EQ(Archives(5), (std::map<int, std::string>{{1, "a"}, {2, "b"}, {3, "c"}}));
}

TEST_F(RotationTest, HoldersOfALockedArchiveAreLookedUpOncePerMinute) {
    const auto start = std::chrono::steady_clock::now();
    auto now = start;
    win::fs::SetAgeFilesClock([&] { return now; });
    MakeArchives({{0, "a"}, {1, "b"}});
    HANDLE lock = CreateFileW(u"C:\\logs\\app.1.log.gz", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                              nullptr);
    ASSERT_NE(lock, INVALID_HANDLE_VALUE);
    auto failure = [] {
        try {
            win::fs::AgeFiles("C:\\logs\\app.log.gz", ".log.gz", 3);
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::string("<aged>");
    };
    const std::string holders = "File 'C:\\logs\\app.1.log.gz' locked by 1 processes:";
    const std::string lookupFailed = "Failed to get file lockers info.";
    EXPECT_NE(failure().find(holders), std::string::npos);
    // A look-up now would fail and say so: the holders found before are named
    // instead, for a minute.
    pal::rm::InjectFault(pal::rm::Call::GetList, ERROR_ACCESS_DENIED, -1);
    for (int seconds : {0, 1, 59}) {
        now = start + std::chrono::seconds(seconds);
        const std::string text = failure();
        EXPECT_NE(text.find(holders), std::string::npos) << seconds << "\n" << text;
        EXPECT_EQ(text.find(lookupFailed), std::string::npos) << seconds << "\n" << text;
    }
    now = start + std::chrono::seconds(60);
    EXPECT_NE(failure().find(lookupFailed), std::string::npos);
    pal::rm::InjectFault(pal::rm::Call::GetList, 0);
    CloseHandle(lock);
    EXPECT_EQ(failure(), "<aged>");
    win::fs::SetAgeFilesClock(nullptr);
}

// ---- limits ------------------------------------------------------------------------------

TEST_F(RotationTest, LimitsAreReadOnlyAsAPair) {
    std::uint64_t size = 7;
    std::uint32_t count = 8;
    EXPECT_FALSE(logging::read_log_limits(size, count));
    EXPECT_EQ(size, 7u);
    EXPECT_EQ(count, 8u);

    // A count without a size is not read.
    SetProductDword(u"AgentMaxLogCount", 3);
    EXPECT_FALSE(logging::read_log_limits(size, count));
    EXPECT_EQ(count, 8u);

    // A size of another type keeps both.
    receivers_test::SetProductString(u"AgentMaxLogSize", u"100");
    EXPECT_FALSE(logging::read_log_limits(size, count));
    EXPECT_EQ(size, 7u);
    EXPECT_EQ(count, 8u);

    const std::uint64_t big = 0x100000000ull;
    receivers_test::SetValue(config::GetOptions().ProductRootKey, KEY_WOW64_64KEY, u"AgentMaxLogSize", REG_QWORD, &big,
                             sizeof big);
    EXPECT_TRUE(logging::read_log_limits(size, count));
    EXPECT_EQ(size, big);
    EXPECT_EQ(count, 3u);

    SetProductDword(u"AgentMaxLogSize", 4096);
    EXPECT_TRUE(logging::read_log_limits(size, count));
    EXPECT_EQ(size, 4096u);
}

// Exit code: bit 0 rotated at one byte below the limit, bit 1 at the limit, bit 2 the file is empty after.
KORVO_TEST_CHILD(rotate_probe) {
    auto receiver = std::make_shared<win::win_log_file_t>("C:\\logs\\probe.log");
    receiver->write(std::string(99, 'x'));
    int code = logging::receiver::rotate_if_needed(receiver) ? 1 : 0;
    receiver->write("y");
    if (logging::receiver::rotate_if_needed(receiver)) code |= 2;
    if (receiver->size() == 0) code |= 4;
    return code;
}

TEST_F(RotationTest, RotatesFromTheLimitOnAndNeverWithLimitZero) {
    SetProductDword(u"AgentMaxLogSize", 100);
    SetProductDword(u"AgentMaxLogCount", 2);
    korvo::test::ChildProcess probe("rotate_probe");
    EXPECT_EQ(probe.Wait(), 2 | 4);
    int status = 0;
    EXPECT_EQ(RunCommand("zcat '" + HostPath("C:\\logs\\probe.log.gz") + "'", status), std::string(99, 'x') + "y");

    SetProductDword(u"AgentMaxLogSize", 0);
    korvo::test::ChildProcess off("rotate_probe");
    EXPECT_EQ(off.Wait(), 0);
}

// args: marker file (a host path). Fills C:\\logs\\app.log and rotates it,
// over and over, until killed; the marker appears after the first rotation.
KORVO_TEST_CHILD(rotate_until_killed) {
    auto receiver = std::make_shared<win::win_log_file_t>("C:\\logs\\app.log");
    const std::string block = NoisyLog(256 * 1024);
    for (int i = 0;; ++i) {
        receiver->write(block);
        if (!logging::receiver::rotate_if_needed(receiver)) return 2;
        if (i == 0) std::ofstream(args.at(0)) << "rotated";
    }
}

TEST_F(RotationTest, AKillDuringRotationLeavesNoBadArchive) {
    SetProductDword(u"AgentMaxLogSize", 4096);
    SetProductDword(u"AgentMaxLogCount", 3);
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pause(0, 40);
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string marker = root_.Path() + "/rotated" + std::to_string(round);
        korvo::test::ChildProcess child("rotate_until_killed", {marker});
        ASSERT_TRUE(korvo::test::WaitForFile(marker));
        std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
        child.Kill();
        ASSERT_EQ(child.Wait(), 128 + SIGKILL);

        // The next owner of the log removes what the dead one had not completed.
        std::vector<std::string> messages;
        ASSERT_NE(logging::receiver::create_file_receiver({"C:\\logs\\app.log"}, messages), nullptr);
        EXPECT_FALSE(Exists(util::zip_writer_t::partial_path("C:\\logs\\app.log.gz")));
        for (int n = 0; n <= 3; ++n) {
            const std::string name = win::fs::MakeAgedFileName("C:\\logs\\app.log.gz", ".log.gz", n);
            if (!Exists(name)) continue;
            int status = 0;
            const std::string out = RunCommand("gzip -t '" + HostPath(name) + "' 2>&1", status);
            EXPECT_EQ(status, 0) << name << ": " << out;
        }
    }
}

TEST_F(RotationTest, NumberedLogsBeyondTheCountGoOldestFirstWithTheirArchives) {
    SetProductDword(u"AgentMaxLogSize", 4096);  // the count is read only with a size
    SetProductDword(u"AgentMaxLogCount", 2);
    auto numbered = [](int n) { return "C:\\logs\\app_" + std::to_string(n) + ".log"; };
    const auto now = std::filesystem::file_time_type::clock::now();
    for (int n = 1; n <= 6; ++n) {
        WriteWindowsFile(numbered(n), "log " + std::to_string(n));
        std::filesystem::last_write_time(HostPath(numbered(n)), now - std::chrono::hours(10 - n));  // 6 the newest
    }
    WriteWindowsFile("C:\\logs\\app_2.log.gz", "archive");
    WriteWindowsFile("C:\\logs\\app_2.1.log.gz", "aged archive");
    WriteWindowsFile("C:\\logs\\app_x.log", "no number");
    WriteWindowsFile("C:\\logs\\app_3.txt", "another extension");
    // The oldest is still written by a process that runs.
    HANDLE held = CreateFileW(u"C:\\logs\\app_1.log", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);

    std::vector<std::string> messages;
    ASSERT_NE(logging::receiver::create_file_receiver({"C:\\logs\\app.log"}, messages), nullptr);
    CloseHandle(held);
    const std::map<std::string, bool> expected = {
        {numbered(1), true},
        {numbered(2), false},
        {numbered(3), false},
        {numbered(4), false},
        {numbered(5), true},
        {numbered(6), true},
        {"C:\\logs\\app_2.log.gz", false},
        {"C:\\logs\\app_2.1.log.gz", false},
        {"C:\\logs\\app_x.log", true},
        {"C:\\logs\\app_3.txt", true},
    };
    for (const auto& [name, kept] : expected) EXPECT_EQ(Exists(name), kept) << name;
}

// ---- the process log rotating -------------------------------------------------------------

// Opens the process log on args[0] and writes lines "record <i>" for i = 1 .. args[1].
// With args[2..4] = first line, last line, archive: the archive is held
// without delete sharing while lines first .. last - 1 are written.
KORVO_TEST_CHILD(rotating_writer) {
    logging::receiver::install_receivers();
    logging::init_log(args[0], false);
    const int total = std::stoi(args[1]);
    const int lockFrom = args.size() > 4 ? std::stoi(args[2]) : 0;
    const int lockTo = args.size() > 4 ? std::stoi(args[3]) : 0;
    HANDLE lock = INVALID_HANDLE_VALUE;
    logging::log_section_t section("test");
    for (int i = 1; i <= total; ++i) {
        if (i == lockFrom) {
            std::u16string name(args[4].begin(), args[4].end());
            lock = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
            if (lock == INVALID_HANDLE_VALUE) return 3;
        }
        if (i == lockTo) CloseHandle(lock);
        section.info(util::Format("record %1 with some padding to make the line longer", i));
    }
    return 0;
}

struct Collected {
    int archives = 0;
    std::vector<int> records;  // in the order read: oldest archive first, the log file last
    std::string logFile;
    std::vector<std::string> archiveTexts;  // oldest first
};

Collected Collect(int maxAge) {
    Collected c;
    std::vector<std::string> names;
    for (int n = maxAge; n >= 0; --n) {
        const std::string name = win::fs::MakeAgedFileName("C:\\logs\\app.log.gz", ".log.gz", n);
        if (Exists(name)) names.push_back(name);
    }
    EXPECT_FALSE(Exists(win::fs::MakeAgedFileName("C:\\logs\\app.log.gz", ".log.gz", maxAge + 1)));
    const std::regex record("record (\\d+) with");
    auto scan = [&](const std::string& text) {
        for (std::sregex_iterator it(text.begin(), text.end(), record), end; it != end; ++it)
            c.records.push_back(std::stoi((*it)[1]));
    };
    for (const std::string& name : names) {
        const std::string host = HostPath(name);
        int status = 0;
        RunCommand("gzip -t '" + host + "' 2>&1", status);
        EXPECT_EQ(status, 0) << "gzip -t " << name;
        const std::string text = RunCommand("zcat '" + host + "'", status);
        EXPECT_EQ(status, 0) << "zcat " << name;
        c.archiveTexts.push_back(text);
        scan(text);
        ++c.archives;
    }
    c.logFile = ReadHostFile(HostPath("C:\\logs\\app.log"));
    scan(c.logFile);
    return c;
}

void ExpectContiguousTo(const std::vector<int>& records, int first, int last) {
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.front(), first);
    for (std::size_t i = 0; i < records.size(); ++i) ASSERT_EQ(records[i], records.front() + static_cast<int>(i));
    EXPECT_EQ(records.back(), last);
}

bool StartsWithResumeBanner(const std::string& text) {
    const std::string first = text.substr(0, text.find("\r\n"));
    const std::size_t second = text.find("\r\n") + 2;
    const std::string next = text.substr(second, text.find("\r\n", second) - second);
    return first.find("| LOG: Resuming log session") != std::string::npos &&
           next.find("| " + std::string(84, '=')) != std::string::npos;
}

TEST_F(RotationTest, SmallLimitKeepsEveryLineInArchivesAndTheFile) {
    SetProductDword(u"AgentMaxLogSize", 4096);
    SetProductDword(u"AgentMaxLogCount", 1000);
    korvo::test::ChildProcess writer("rotating_writer", {"C:\\logs\\app.log", "5000"});
    ASSERT_EQ(writer.Wait(), 0);
    const Collected c = Collect(1000);
    // One rotation at each check, every 1000 lines.
    EXPECT_EQ(c.archives, 5);
    ExpectContiguousTo(c.records, 1, 5000);
    EXPECT_TRUE(StartsWithResumeBanner(c.logFile)) << c.logFile.substr(0, 300);
    for (std::size_t i = 1; i < c.archiveTexts.size(); ++i) EXPECT_TRUE(StartsWithResumeBanner(c.archiveTexts[i])) << i;
    EXPECT_FALSE(StartsWithResumeBanner(c.archiveTexts[0]));
}

TEST_F(RotationTest, CountLimitsTheArchivesKept) {
    SetProductDword(u"AgentMaxLogSize", 4096);
    SetProductDword(u"AgentMaxLogCount", 2);
    korvo::test::ChildProcess writer("rotating_writer", {"C:\\logs\\app.log", "5000"});
    ASSERT_EQ(writer.Wait(), 0);
    const Collected c = Collect(2);
    EXPECT_EQ(c.archives, 3);
    ASSERT_FALSE(c.records.empty());
    EXPECT_GT(c.records.front(), 1);
    ExpectContiguousTo(c.records, c.records.front(), 5000);
}

TEST_F(RotationTest, LockedArchiveDelaysRotationButKeepsTheHistory) {
    SetProductDword(u"AgentMaxLogSize", 4096);
    SetProductDword(u"AgentMaxLogCount", 10);
    // Archive 1 is held across the fourth check and the fifty retries after it,
    // more than there are ages: a retry that moved the other archives up again
    // each time would push the oldest out.
    korvo::test::ChildProcess writer("rotating_writer",
                                     {"C:\\logs\\app.log", "6000", "3500", "4050", "C:\\logs\\app.1.log.gz"});
    ASSERT_EQ(writer.Wait(), 0);
    const Collected c = Collect(10);
    // Rotations at lines 1000, 2000, 3000, then 4050 once released, and 5050.
    EXPECT_EQ(c.archives, 5);
    ExpectContiguousTo(c.records, 1, 6000);
}

TEST_F(RotationTest, OversizedLogIsArchivedAtOpeningWithoutBanner) {
    SetProductDword(u"AgentMaxLogSize", 100);
    WriteWindowsFile("C:\\logs\\app.log", std::string(150, 'o') + "\r\n");
    korvo::test::ChildProcess writer("rotating_writer", {"C:\\logs\\app.log", "3"});
    ASSERT_EQ(writer.Wait(), 0);
    int status = 0;
    EXPECT_EQ(RunCommand("zcat '" + HostPath("C:\\logs\\app.log.gz") + "'", status), std::string(150, 'o') + "\r\n");
    const std::string log = ReadHostFile(HostPath("C:\\logs\\app.log"));
    EXPECT_EQ(log.find("Resuming"), std::string::npos);
    EXPECT_NE(log.find("LOG: Initializing log file for process with PID"), std::string::npos);
    EXPECT_NE(log.find("record 3 with"), std::string::npos);
}

}  // namespace
