/*
 * Turns typed values into little-endian bytes and passes them to the attached writer when their
 * event code is enabled. Each argument object holds its own bytes and exposes them by pointer and
 * length, so the log functions can join arguments of different types without knowing them. The
 * enabled bits and the writer sit in one process-wide object that is used here without a lock, so
 * changing it while other threads log is a data race.
 */
#include "Basekit/perf/perf_log.h"

#include <cstring>

#include "Basekit/config/options.h"

namespace perf {
namespace {

// Writes the low `bytes` bytes of value, lowest first, whatever the machine's byte order: 258 in 4
// bytes becomes 2, 1, 0, 0.
void PutLE(std::uint8_t* at, std::uint64_t value, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

// ---- arguments ------------------------------------------------------------------

CPerfEventArg::CPerfEventArg(std::int32_t value) {
    type = kInt32;
    PutLE(number_, static_cast<std::uint32_t>(value), 4);
    Point();
}

CPerfEventArg::CPerfEventArg(std::int64_t value) {
    type = kInt64;
    PutLE(number_, static_cast<std::uint64_t>(value), 8);
    Point();
}

CPerfEventArg::CPerfEventArg(const std::string& text) : text_(text) {
    type = kText;
    Point();
}

// The base copy takes over a data pointer into the other object's storage; Point() must follow, or
// it would dangle once the other is gone.
CPerfEventArg::CPerfEventArg(const CPerfEventArg& other) : CPerfEventArgBase(other), text_(other.text_) {
    std::memcpy(number_, other.number_, sizeof number_);
    Point();
}

CPerfEventArg& CPerfEventArg::operator=(const CPerfEventArg& other) {
    if (this != &other) {
        type = other.type;
        text_ = other.text_;
        std::memcpy(number_, other.number_, sizeof number_);
        Point();
    }
    return *this;
}

// Must run after each change of type, number_ or text_, since data points into this very object.
// Text counts its terminating zero, so "ab" has size 3.
void CPerfEventArg::Point() {
    switch (type) {
        case kInt32:
            data = number_;
            size = 4;
            break;
        case kInt64:
            data = number_;
            size = 8;
            break;
        default:
            data = reinterpret_cast<const std::uint8_t*>(text_.c_str());
            size = text_.size() + 1;
            break;
    }
}

// ---- configuration -----------------------------------------------------------------

void CPerfConfig::Enable(std::uint32_t code) {
    // Code 0x205 is 517, so set 2, bit 5; an empty vector grows to three sets and the sets already
    // there keep their bits.
    const std::size_t set = code / 256;
    if (enabled.size() <= set) enabled.resize(set + 1);
    enabled[set].set(code % 256);
}

void CPerfConfig::Log(std::uint32_t code, std::uint32_t size, const std::uint8_t* bytes) {
    if (writer) writer->Append(code, size, bytes);
}

CPerfConfig& GetPerfConfig() {
    static CPerfConfig config;
    return config;
}

bool IsPerfCategoryEnabled(std::uint32_t code) {
    const auto& sets = GetPerfConfig().enabled;
    const std::size_t set = code / 256;
    // The size test comes first: codes past the last set count as disabled instead of reading
    // outside the vector.
    return set < sets.size() && sets[set].test(code % 256);
}

void LogPerfEvent(std::uint32_t code, std::initializer_list<const CPerfEventArgBase*> args) {
    std::vector<std::uint8_t> payload;
    for (const CPerfEventArgBase* a : args) {
        payload.push_back(a->type);
        payload.insert(payload.end(), a->data, a->data + a->size);
    }
    GetPerfConfig().Log(code, static_cast<std::uint32_t>(payload.size()), payload.data());
}

void LogPerfEvent2(std::uint32_t code, const CPerfEventArgBase& a, const CPerfEventArgBase& b) {
    if (IsPerfCategoryEnabled(code)) LogPerfEvent(code, {&a, &b});
}

void LogPerfEvent3(std::uint32_t code, const CPerfEventArgBase& a, const CPerfEventArgBase& b,
                   const CPerfEventArgBase& c) {
    if (IsPerfCategoryEnabled(code)) LogPerfEvent(code, {&a, &b, &c});
}

void LogPerfEventInts(std::uint32_t code, std::int32_t a, std::int32_t b) {
    if (!IsPerfCategoryEnabled(code)) return;
    // Same bytes as two int32 arguments through LogPerfEvent, but built on the stack without
    // allocating: type at 0, value at 1 to 4, type at 5, value at 6 to 9.
    std::uint8_t payload[10] = {};
    payload[0] = CPerfEventArg::kInt32;
    PutLE(payload + 1, static_cast<std::uint32_t>(a), 4);
    payload[5] = CPerfEventArg::kInt32;
    PutLE(payload + 6, static_cast<std::uint32_t>(b), 4);
    GetPerfConfig().Log(code, sizeof payload, payload);
}

// The result is a snapshot: codes enabled later don't change flags already handed out.
SFileIoPerfFlags GetFileIoPerfFlags() {
    SFileIoPerfFlags f;
    f.write = IsPerfCategoryEnabled(0x105);
    f.seek = IsPerfCategoryEnabled(0x101);
    f.read = IsPerfCategoryEnabled(0x103);
    f.set_size = IsPerfCategoryEnabled(0x109);
    f.unused = false;
    f.flush = IsPerfCategoryEnabled(0x107);
    f.code_10e = IsPerfCategoryEnabled(0x10E);
    f.close = IsPerfCategoryEnabled(0x205);
    f.flush_interval = (f.write || f.read) ? config::GetOptions().PerfFlushInterval : 0;
    return f;
}

}  // namespace perf
