/*
 * Collects records in a fixed-size memory buffer and appends them to a file when the next record
 * no longer fits or Flush is called. The file is opened anew for each flush, and when another
 * process holds it, writing moves on to a numbered file name. One lock guards buffer, path and
 * state; it is recursive because Append calls Flush while holding it. Once disabled, the logger
 * ignores further records.
 */
#include "Basekit/perf/writer/perf_logger.h"

#include <cstring>

#include <windows.h>

#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/format.h"
#include "Basekit/win/file/win_file.h"
#include "Basekit/win/fs/fs_queries.h"

namespace perf {
namespace {

// Counter 8, code 4, payload size 4 and thread id 4 bytes.
constexpr std::size_t kHeaderSize = 20;
constexpr int kOpenAttempts = 5;

void PutLE(std::uint8_t* at, std::uint64_t value, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

logging::log_section_t& Log() { return logging::default_section(); }

}  // namespace

CPerfLogger::CPerfLogger(std::string folder, std::string baseName, std::string extension, std::size_t capacity)
    : buffer_(capacity), folder_(std::move(folder)), baseName_(std::move(baseName)), extension_(std::move(extension)) {
    BuildPath();
}

// The folder is joined as it is, so it must end with a separator. Folder "logs/", name "perf" and
// extension "bin" give "logs/perf.bin", and with index 2 "logs/perf_2.bin".
void CPerfLogger::BuildPath() {
    path_ = folder_ + baseName_;
    if (fileIndex_ != 0) path_ += "_" + std::to_string(fileIndex_);
    if (!extension_.empty()) path_ += "." + extension_;
    Log().info(util::FormatKeepError("Performance logger path: [%1]", path_));
}

void CPerfLogger::Append(std::uint32_t code, std::uint32_t size, const std::uint8_t* bytes) {
    boost::recursive_mutex::scoped_lock guard(lock_);
    if (disabled_) return;
    // Read under the lock, so records lie in the buffer in the order of their counter values.
    LARGE_INTEGER counter{};
    QueryPerformanceCounter(&counter);
    const DWORD thread = GetCurrentThreadId();
    const std::size_t record = kHeaderSize + size;
    // Larger than the whole buffer, so no flush could make room: with a capacity of 64, payloads
    // over 44 bytes are dropped.
    if (record > buffer_.size()) return;
    // With capacity 64 and 50 bytes used, a 10-byte payload needs 30 more; the buffer is written
    // out first and the record starts at offset 0.
    if (used_ + record > buffer_.size()) Flush();
    if (disabled_ || used_ + record > buffer_.size()) return;  // a failed flush may keep what it holds
    std::uint8_t* at = buffer_.data() + used_;
    PutLE(at, static_cast<std::uint64_t>(counter.QuadPart), 8);
    PutLE(at + 8, code, 4);
    PutLE(at + 12, size, 4);
    PutLE(at + 16, thread, 4);
    // An event without arguments may come with a null pointer, which memcpy must not get.
    if (size) std::memcpy(at + kHeaderSize, bytes, size);
    used_ += record;
}

boost::shared_ptr<IIoFile> CPerfLogger::Open() {
    for (int attempt = 1;; ++attempt) {
        try {
            return win::win_file_t::open_or_create_utf8(path_, true);
        } catch (const exc::win_sys_exc_t& e) {
            // Only a sharing violation is tried again. The fifth one in a call is rethrown, so a
            // call raises the index by at most 4.
            if (e.code() != static_cast<std::int32_t>(ERROR_SHARING_VIOLATION) || attempt >= kOpenAttempts) throw;
            Log().error(util::FormatKeepError(
                "The process cannot access the file because it is being used by another process. Path: [%1], Retry: "
                "[%2/%3]",
                path_, attempt, kOpenAttempts));
            // The index is kept after the call, so later flushes go on with the new file.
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
        // Moves to the end so that earlier flushes' records are not overwritten.
        if (win) win->seek_end(0);
        file->write(used_, buffer_.data());
        if (win) win->flush();
        file.reset();
    } catch (const exc::win_sys_exc_t& e) {
        // A full disk turns the logger off for good; after other write errors only this buffer's
        // records are lost.
        if (e.code() == static_cast<std::int32_t>(ERROR_DISK_FULL)) {
            disabled_ = true;
            Log().error("Perfmance logger disabled", e);
        } else {
            Log().error("Unable to flush performance log data. Perflog buffer will be erased, data will be lost", e);
        }
    } catch (const std::exception& e) {
        Log().error("Unable to flush performance log data. Perflog buffer will be erased, data will be lost", e);
    }
    // Reached after caught errors too, so Append finds room again.
    used_ = 0;
}

// Returns a copy made under the lock, since a flush on another thread may change the path.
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
