#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <vector>

#include "Basekit/logging/memory_receiver.h"
#include "Basekit/perf/writer/perf_logger.h"
#include "Pal/files/hostpaths.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;

// ---- an independent reader of the record format -------------------------------

struct Arg {
    int type = -1;
    std::int64_t number = 0;
    std::string text;
};

struct Record {
    std::int64_t counter = 0;
    std::uint32_t code = 0, size = 0, thread = 0;
    std::vector<std::uint8_t> payload;
    std::vector<Arg> args;
};

std::uint64_t LE(const std::vector<std::uint8_t>& b, std::size_t at, int n) {
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | b.at(at + i);
    return v;
}

// Every record of a file; fails the test on a malformed one.
std::vector<Record> Decode(const std::vector<std::uint8_t>& bytes) {
    std::vector<Record> out;
    std::size_t at = 0;
    while (at < bytes.size()) {
        EXPECT_LE(at + 20, bytes.size()) << "truncated header";
        if (at + 20 > bytes.size()) break;
        Record r;
        r.counter = static_cast<std::int64_t>(LE(bytes, at, 8));
        r.code = static_cast<std::uint32_t>(LE(bytes, at + 8, 4));
        r.size = static_cast<std::uint32_t>(LE(bytes, at + 12, 4));
        r.thread = static_cast<std::uint32_t>(LE(bytes, at + 16, 4));
        EXPECT_LE(at + 20 + r.size, bytes.size()) << "truncated payload";
        if (at + 20 + r.size > bytes.size()) break;
        r.payload.assign(bytes.begin() + at + 20, bytes.begin() + at + 20 + r.size);
        for (std::size_t p = 0; p < r.payload.size();) {
            Arg a;
            a.type = r.payload[p++];
            if (a.type == 0) {
                a.number = static_cast<std::int32_t>(LE(r.payload, p, 4));
                p += 4;
            } else if (a.type == 1) {
                a.number = static_cast<std::int64_t>(LE(r.payload, p, 8));
                p += 8;
            } else if (a.type == 3) {
                const auto zero = std::find(r.payload.begin() + p, r.payload.end(), 0);
                EXPECT_NE(zero, r.payload.end()) << "text without its zero";
                a.text.assign(r.payload.begin() + p, zero);
                p = (zero - r.payload.begin()) + 1;
            } else {
                ADD_FAILURE() << "unknown type " << a.type;
                break;
            }
            r.args.push_back(a);
        }
        out.push_back(std::move(r));
        at += 20 + out.back().size;
    }
    return out;
}

std::vector<std::uint8_t> ReadBytes(const std::string& linuxPath) {
    std::ifstream in(linuxPath, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class PerfLog : public ::testing::Test {
protected:
    void SetUp() override { saved_ = perf::GetPerfConfig(); }
    void TearDown() override {
        perf::GetPerfConfig() = saved_;
        pal::files::ClearFaults();
    }
    // A writer of C:\perf\run.bin and the file's place on the host.
    boost::shared_ptr<perf::CPerfLogger> Writer(std::size_t capacity = 4096) {
        auto w = boost::make_shared<perf::CPerfLogger>("C:\\perf\\", "run", "bin", capacity);
        perf::GetPerfConfig().writer = w;
        return w;
    }
    std::string HostFile(const std::string& name) { return root_.Path() + "/C/perf/" + name; }

    korvo::test::ScopedHostRoot root_;
    perf::CPerfConfig saved_;
};

TEST_F(PerfLog, RecordsReadBackByAnIndependentDecoder) {
    auto writer = Writer();
    for (std::uint32_t code : {0x105u, 0x1503u, 0x1504u}) perf::GetPerfConfig().Enable(code);

    perf::LogPerfEventInts(0x105, 7, 4096);
    perf::LogPerfEventInts(0x106, 1, 2);  // not enabled: nothing
    perf::LogPerfEvent2(0x1503, perf::CPerfEventArg(std::int64_t{-2}), perf::CPerfEventArg(std::string("ab")));
    perf::LogPerfEvent3(0x1504, perf::CPerfEventArg(std::int32_t{-1}), perf::CPerfEventArg(std::string("")),
                        perf::CPerfEventArg(std::int64_t{0x0102030405060708}));
    writer->Flush();

    const auto records = Decode(ReadBytes(HostFile("run.bin")));
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].code, 0x105u);
    EXPECT_EQ(records[0].size, 10u);
    EXPECT_EQ(records[0].payload, (std::vector<std::uint8_t>{0, 7, 0, 0, 0, 0, 0, 0x10, 0, 0}));
    EXPECT_EQ(records[1].payload,
              (std::vector<std::uint8_t>{1, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 3, 'a', 'b', 0}));
    ASSERT_EQ(records[2].args.size(), 3u);
    EXPECT_EQ(records[2].args[0].number, -1);
    EXPECT_EQ(records[2].args[1].type, 3);
    EXPECT_EQ(records[2].args[1].text, "");
    EXPECT_EQ(records[2].args[2].number, 0x0102030405060708);
    for (const auto& r : records) EXPECT_EQ(r.thread, GetCurrentThreadId());
    EXPECT_LE(records[0].counter, records[1].counter);
    EXPECT_LE(records[1].counter, records[2].counter);

    // A second flush appends to the same file.
    perf::LogPerfEventInts(0x105, 8, 9);
    writer->Flush();
    EXPECT_EQ(Decode(ReadBytes(HostFile("run.bin"))).size(), 4u);
}

TEST_F(PerfLog, AFullBufferIsFlushedBeforeTheRecordThatDoesNotFit) {
    auto writer = Writer(64);  // room for two records of 10-byte payloads (30 bytes each)
    perf::GetPerfConfig().Enable(0x105);
    perf::LogPerfEventInts(0x105, 1, 0);
    perf::LogPerfEventInts(0x105, 2, 0);
    EXPECT_EQ(writer->used(), 60u);
    EXPECT_FALSE(fs::exists(HostFile("run.bin")));
    perf::LogPerfEventInts(0x105, 3, 0);
    EXPECT_EQ(writer->used(), 30u);  // the new record starts the emptied buffer
    auto records = Decode(ReadBytes(HostFile("run.bin")));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].args[0].number, 2);

    // A record larger than the whole buffer is dropped.
    const std::string big(100, 'x');
    perf::LogPerfEvent(0x105, {&static_cast<const perf::CPerfEventArgBase&>(perf::CPerfEventArg(big))});
    EXPECT_EQ(writer->used(), 30u);
    writer->Flush();
    records = Decode(ReadBytes(HostFile("run.bin")));
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[2].args[0].number, 3);
}

TEST_F(PerfLog, EachSharingViolationMovesTheLogToTheNextNumberedFile) {
    auto writer = Writer();
    perf::GetPerfConfig().Enable(0x105);
    CreateDirectoryW(u"C:\\perf", nullptr);
    std::vector<HANDLE> held;
    for (const char16_t* name : {u"C:\\perf\\run.bin", u"C:\\perf\\run_1.bin", u"C:\\perf\\run_2.bin"})
        held.push_back(CreateFileW(name, GENERIC_READ, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    logging::scoped_log_capture_t log;
    perf::LogPerfEventInts(0x105, 1, 2);
    writer->Flush();
    EXPECT_EQ(writer->file_index(), 3u);
    EXPECT_EQ(writer->path(), "C:\\perf\\run_3.bin");
    EXPECT_EQ(Decode(ReadBytes(HostFile("run_3.bin"))).size(), 1u);
    const std::string text = log.text();
    for (const char* p : {"run_1.bin", "run_2.bin", "run_3.bin"})
        EXPECT_TRUE(Has(text, std::string("Perf log will be written into a new file. Path: [C:\\perf\\") + p + "]"))
            << text;
    EXPECT_TRUE(Has(text, "Path: [C:\\perf\\run.bin], Retry: [1/5]")) << text;
    for (HANDLE h : held) CloseHandle(h);
}

TEST_F(PerfLog, WriterFailures) {
    perf::GetPerfConfig().Enable(0x105);
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool disabled;
        const char* line;
    } cases[] = {
        {"disk full", [] { pal::files::InjectFault(pal::files::FileOp::Write, u"run.bin", ERROR_DISK_FULL, 1); }, true,
         "Perfmance logger disabled"},
        {"another write failure",
         [] { pal::files::InjectFault(pal::files::FileOp::Write, u"run.bin", ERROR_NETWORK_UNREACHABLE, 1); }, false,
         "Unable to flush performance log data. Perflog buffer will be erased, data will be lost"},
        {"folder cannot be made",
         [] { pal::files::InjectFault(pal::files::FileOp::CreateDirectory, u"perf", ERROR_ACCESS_DENIED, 1); }, true,
         "Performance logger failed to create directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root_.Path() + "/C/perf");
        auto writer = Writer();
        c.arrange();
        logging::scoped_log_capture_t log;
        perf::LogPerfEventInts(0x105, 1, 2);
        writer->Flush();
        EXPECT_EQ(writer->used(), 0u);  // the records are lost
        EXPECT_EQ(writer->disabled(), c.disabled);
        EXPECT_TRUE(Has(log.text(), c.line)) << log.text();
        pal::files::ClearFaults();
        perf::LogPerfEventInts(0x105, 3, 4);
        EXPECT_EQ(writer->used(), c.disabled ? 0u : 30u);
    }

    // Without a path the writer disables itself and keeps what it holds.
    auto nameless = boost::make_shared<perf::CPerfLogger>("", "", "", 4096);
    perf::GetPerfConfig().writer = nameless;
    perf::LogPerfEventInts(0x105, 1, 2);
    logging::scoped_log_capture_t log;
    nameless->Flush();
    EXPECT_TRUE(nameless->disabled());
    EXPECT_TRUE(Has(log.text(), "Performance logger filepath is empty")) << log.text();
    EXPECT_EQ(nameless->used(), 30u);
    perf::LogPerfEventInts(0x105, 1, 2);
    EXPECT_EQ(nameless->used(), 30u);
}

}  // namespace
