#pragma once
// The performance log: code paths that do I/O log events identified by a
// 16-bit code with typed arguments; an event is recorded only when its code
// is enabled in the process-wide performance configuration and a writer is
// attached to it. The writer that buffers records and appends them to a file
// is perf::CPerfLogger (Basekit/perf/writer/perf_logger.h).
//
// Record (all integers little-endian, records back to back):
//   offset 0  8 bytes  QueryPerformanceCounter value when the record was appended (signed)
//          8  4        event code
//         12  4        payload size n
//         16  4        OS thread id of the appending thread
//         20  n        payload: per argument its type byte and its bytes
//                      (0: int32, 4 bytes; 1: int64, 8 bytes; 3: text, characters and a zero byte)
//
// The configuration starts with no code enabled and no writer; nothing in the
// system fills it, so by default every event call returns after one bit test.
#include <bitset>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

namespace perf {

// Where enabled events go: records in the format above.
class IPerfWriter {
public:
    virtual ~IPerfWriter() = default;
    // Takes one record of `size` payload bytes.
    virtual void Append(std::uint32_t code, std::uint32_t size, const std::uint8_t* bytes) = 0;
    // Writes out what it holds; never throws.
    virtual void Flush() = 0;
};

// One event argument as bytes.
class CPerfEventArgBase {
public:
    virtual ~CPerfEventArgBase() = default;

    std::size_t size = 0;                // length of the value in bytes
    const std::uint8_t* data = nullptr;  // the value's bytes
    std::uint8_t type = 0;
};

// An argument holding its value.
class CPerfEventArg : public CPerfEventArgBase {
public:
    static constexpr std::uint8_t kInt32 = 0;
    static constexpr std::uint8_t kInt64 = 1;
    static constexpr std::uint8_t kText = 3;

    explicit CPerfEventArg(std::int32_t value);
    explicit CPerfEventArg(std::int64_t value);
    // UTF-8 text; its bytes and a terminating zero.
    explicit CPerfEventArg(const std::string& text);
    CPerfEventArg(const CPerfEventArg& other);
    CPerfEventArg& operator=(const CPerfEventArg& other);

private:
    void Point();

    std::uint8_t number_[8] = {};
    std::string text_;
};

// The process-wide configuration. It is filled before events are logged and
// read without a lock afterwards.
class CPerfConfig {
public:
    // Set g, bit b enables code g * 256 + b.
    std::vector<std::bitset<256>> enabled;
    boost::shared_ptr<IPerfWriter> writer;

    void Enable(std::uint32_t code);
    // Appends through the writer when there is one.
    void Log(std::uint32_t code, std::uint32_t size, const std::uint8_t* bytes);
};

CPerfConfig& GetPerfConfig();
bool IsPerfCategoryEnabled(std::uint32_t code);

// Builds the payload of the arguments and hands it to the configuration;
// callers test the code first.
void LogPerfEvent(std::uint32_t code, std::initializer_list<const CPerfEventArgBase*> args);
// Only when the code is enabled.
void LogPerfEvent2(std::uint32_t code, const CPerfEventArgBase& a, const CPerfEventArgBase& b);
void LogPerfEvent3(std::uint32_t code, const CPerfEventArgBase& a, const CPerfEventArgBase& b,
                   const CPerfEventArgBase& c);
// Only when the code is enabled: two int32 arguments (a 10-byte payload).
void LogPerfEventInts(std::uint32_t code, std::int32_t a, std::int32_t b);

// Which operations a file object traces, from the codes enabled now.
struct SFileIoPerfFlags {
    bool write = false;     // 0x105
    bool seek = false;      // 0x101
    bool read = false;      // 0x103
    bool set_size = false;  // 0x109
    bool unused = false;    // always false
    bool flush = false;     // 0x107
    bool code_10e = false;  // 0x10E
    bool close = false;     // 0x205
    // PerfFlushInterval of the options when write or read tracing is on, else 0.
    std::int32_t flush_interval = 0;
};
SFileIoPerfFlags GetFileIoPerfFlags();

}  // namespace perf
