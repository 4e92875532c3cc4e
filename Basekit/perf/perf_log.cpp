#include "Basekit/perf/perf_log.h"

#include <cstring>

#include <windows.h>

#include "Basekit/config/options.h"
#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/format.h"
#include "Basekit/win/file/win_file.h"
#include "Basekit/win/fs/fs_queries.h"

namespace perf {
namespace {

constexpr std::size_t kHeaderSize = 20;
constexpr int kOpenAttempts = 5;

void PutLE(std::uint8_t* at, std::uint64_t value, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

logging::log_section_t& Log() { return logging::default_section(); }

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
    std::uint8_t payload[10] = {};
    payload[0] = CPerfEventArg::kInt32;
    PutLE(payload + 1, static_cast<std::uint32_t>(a), 4);
    payload[5] = CPerfEventArg::kInt32;
    PutLE(payload + 6, static_cast<std::uint32_t>(b), 4);
    GetPerfConfig().Log(code, sizeof payload, payload);
}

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

// ---- writer ---------------------------------------------------------------------

CPerfLogger::CPerfLogger(std::string folder, std::string baseName, std::string extension, std::size_t capacity)
    : buffer_(capacity), folder_(std::move(folder)), baseName_(std::move(baseName)), extension_(std::move(extension)) {
    BuildPath();
}

void CPerfLogger::BuildPath() {
    path_ = folder_ + baseName_;
    if (fileIndex_ != 0) path_ += "_" + std::to_string(fileIndex_);
    if (!extension_.empty()) path_ += "." + extension_;
    Log().info(util::FormatKeepError("Performance logger path: [%1]", path_));
}

void CPerfLogger::Append(std::uint32_t code, std::uint32_t size, const std::uint8_t* bytes) {
    boost::recursive_mutex::scoped_lock guard(lock_);
    if (disabled_) return;
    LARGE_INTEGER counter{};
    QueryPerformanceCounter(&counter);
    const DWORD thread = GetCurrentThreadId();
    const std::size_t record = kHeaderSize + size;
    if (record > buffer_.size()) return;
    if (used_ + record > buffer_.size()) Flush();
    if (disabled_ || used_ + record > buffer_.size()) return;  // a failed flush may keep what it holds
    std::uint8_t* at = buffer_.data() + used_;
    PutLE(at, static_cast<std::uint64_t>(counter.QuadPart), 8);
    PutLE(at + 8, code, 4);
    PutLE(at + 12, size, 4);
    PutLE(at + 16, thread, 4);
    if (size) std::memcpy(at + kHeaderSize, bytes, size);
    used_ += record;
}

boost::shared_ptr<IIoFile> CPerfLogger::Open() {
    for (int attempt = 1;; ++attempt) {
        try {
            return win::win_file_t::open_or_create_utf8(path_, true);
        } catch (const exc::win_sys_exc_t& e) {
            if (e.code() != static_cast<std::int32_t>(ERROR_SHARING_VIOLATION) || attempt >= kOpenAttempts) throw;
            Log().error(util::FormatKeepError(
                "The process cannot access the file because it is being used by another process. Path: [%1], Retry: "
                "[%2/%3]",
                path_, attempt, kOpenAttempts));
            ++fileIndex_;
            BuildPath();
            Log().warning(util::FormatKeepError("Perf log will be written into a new file. Path: [%1]", path_));
        }
    }
}

void CPerfLogger::Flush() {
    boost::recursive_mutex::scoped_lock guard(lock_);
    if (disabled_) return;
    if (path_.empty()) {
        Log().error("Performance logger filepath is empty");
        disabled_ = true;
        return;
    }
    try {
        win::fs::CreateFolderPathUtf8(folder_);
    } catch (const std::exception& e) {
        Log().error("Performance logger failed to create directory", e);
        disabled_ = true;
    }
    try {
        boost::shared_ptr<IIoFile> file = Open();
        auto* win = dynamic_cast<win::win_file_t*>(file.get());
        if (win) win->seek_end(0);
        file->write(used_, buffer_.data());
        if (win) win->flush();
        file.reset();
    } catch (const exc::win_sys_exc_t& e) {
        if (e.code() == static_cast<std::int32_t>(ERROR_DISK_FULL)) {
            disabled_ = true;
            Log().error("Perfmance logger disabled", e);
        } else {
            Log().error("Unable to flush performance log data. Perflog buffer will be erased, data will be lost", e);
        }
    } catch (const std::exception& e) {
        Log().error("Unable to flush performance log data. Perflog buffer will be erased, data will be lost", e);
    }
    used_ = 0;
}

std::string CPerfLogger::path() {
    boost::recursive_mutex::scoped_lock guard(lock_);
    return path_;
}

bool CPerfLogger::disabled() {
    boost::recursive_mutex::scoped_lock guard(lock_);
    return disabled_;
}

std::uint32_t CPerfLogger::file_index() {
    boost::recursive_mutex::scoped_lock guard(lock_);
    return fileIndex_;
}

std::size_t CPerfLogger::used() {
    boost::recursive_mutex::scoped_lock guard(lock_);
    return used_;
}

}  // namespace perf
