#include "Basekit/logging/receivers/rotation.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include <windows.h>

#include "Basekit/config/options.h"
#include "Basekit/logging/receivers/log_file_names.h"
#include "Basekit/win/fs/fs_queries.h"
#include "Basekit/win/fs/fs_remove.h"
#include "Basekit/logging/receivers/reg_values.h"
#include "Basekit/logging/receivers/zip_writer.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/win/rm/restart_manager.h"

namespace logging {

bool read_log_limits(std::uint64_t& sizeLimit, std::uint32_t& count) noexcept {
    try {
        const receiver::detail::scoped_hkey_t key(
            receiver::detail::open_hklm_quietly(config::GetOptions().ProductRootKey, KEY_WOW64_64KEY));
        if (!key.get()) return false;
        std::uint64_t size = 0;
        if (!receiver::detail::read_size_value(key.get(), u"AgentMaxLogSize", size)) return false;
        sizeLimit = size;
        DWORD value = 0;
        if (!receiver::detail::read_dword_value(key.get(), u"AgentMaxLogCount", value)) return false;
        count = value;
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace logging

namespace logging::receiver {

namespace {

struct limits_t {
    std::uint64_t size = 0xF00000;
    std::uint32_t count = 10;
};

void remove_quietly(const std::string& path) noexcept {
    try {
        win::fs::RemoveFile(path);
    } catch (...) {
        // Left in place, it is aged at the next attempt like any other archive.
    }
}

const limits_t& process_limits() {
    static const limits_t limits = [] {
        limits_t l;
        read_log_limits(l.size, l.count);
        l.count = std::min<std::uint32_t>(l.count, 1000);
        return l;
    }();
    return limits;
}

}  // namespace

bool rotate_if_needed(const std::shared_ptr<log_file_t>& receiver) {
    const limits_t& limits = process_limits();
    try {
        const std::uint64_t size = receiver->size();
        if (limits.size == 0 || size < limits.size) return false;
        const std::string archive = receiver->path() + ".gz";
        win::fs::AgeFiles(archive, ".log.gz", limits.count);
        bool started = false;
        try {
            auto writer = std::make_shared<util::zip_writer_t>(archive);
            started = true;
            receiver->compress_into(writer);
        } catch (const std::exception&) {
            // The log is still whole. The writer has removed what it had not
            // completed; an archive completed before the log could be emptied
            // would only repeat the log and take an age from a good one at
            // each retry: it goes too.
            if (started) remove_quietly(archive);
            throw;
        }
        return true;
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Unable to validate log size limit. Log path: [%1].", receiver->path(), e);
    }
}

void age_numbered_logs(const std::string& path) noexcept {
    try {
        const std::string mask = numbered_log_name(path, "*");
        const std::size_t star = mask.find('*');
        const std::size_t cut = mask.find_last_of("\\/", star);
        const std::string folder = cut == std::string::npos ? std::string() : mask.substr(0, cut + 1);
        const std::string head = mask.substr(folder.size(), star - folder.size());
        const std::string tail = mask.substr(star + 1);
        struct numbered_t {
            std::string path;
            std::uint64_t written;
        };
        std::vector<numbered_t> logs;
        WIN32_FIND_DATAW found{};
        HANDLE search = FindFirstFileW(util::Utf8ToWideLossy(mask).c_str(), &found);
        if (search == INVALID_HANDLE_VALUE) return;
        do {
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
            const std::string name = util::WideToUtf8NoThrow(found.cFileName);
            // Only "<head><digits><tail>": the mask also matches other names.
            if (name.size() <= head.size() + tail.size()) continue;
            const std::string number = name.substr(head.size(), name.size() - head.size() - tail.size());
            if (number.find_first_not_of("0123456789") != std::string::npos) continue;
            logs.push_back({folder + name, (std::uint64_t{found.ftLastWriteTime.dwHighDateTime} << 32) |
                                               found.ftLastWriteTime.dwLowDateTime});
        } while (FindNextFileW(search, &found));
        FindClose(search);
        const std::uint32_t kept = process_limits().count;
        if (logs.size() <= kept) return;
        std::sort(logs.begin(), logs.end(),
                  [](const numbered_t& a, const numbered_t& b) { return a.written > b.written; });
        for (std::size_t i = kept; i < logs.size(); ++i) {
            // A log held by its process cannot be deleted, and stays.
            if (!DeleteFileW(util::Utf8ToWideLossy(logs[i].path).c_str())) continue;
            const std::string archive = logs[i].path + ".gz";
            for (std::uint32_t n = 0; n <= kept; ++n) {
                const std::string aged = win::fs::MakeAgedFileName(archive, ".log.gz", n);
                DeleteFileW(util::Utf8ToWideLossy(aged).c_str());
            }
        }
    } catch (...) {
    }
}

void remove_partial_archive(const std::string& logPath) noexcept {
    try {
        const std::string partial = util::zip_writer_t::partial_path(logPath + ".gz");
        if (win::fs::FileExists(partial)) remove_quietly(partial);
    } catch (...) {
    }
}

bool rotate_quietly(const std::shared_ptr<log_file_t>& receiver) noexcept {
    try {
        return rotate_if_needed(receiver);
    } catch (...) {
        return false;
    }
}

}  // namespace logging::receiver

namespace win::fs {

namespace {

// While an archive stays held, every logged line tries the rotation again,
// and each failed move would look through every process of the system for
// the holders. The text found for an archive serves its later failures until
// the interval has passed since the look-up, which bounds that cost to one
// look-up per archive and interval whatever the number of lines.
constexpr std::chrono::seconds kLockersInterval{60};

class lockers_cache_t {
public:
    std::string text(const std::string& path) {
        const auto now = clock_ ? clock_() : std::chrono::steady_clock::now();
        {
            std::lock_guard<std::mutex> guard(lock_);
            const auto it = entries_.find(path);
            if (it != entries_.end() && now - it->second.when < kLockersInterval) return it->second.text;
        }
        std::string text = win::DescribeLockingProcesses(path);
        std::lock_guard<std::mutex> guard(lock_);
        std::erase_if(entries_, [&](const auto& entry) { return now - entry.second.when >= kLockersInterval; });
        entries_[path] = entry_t{now, text};
        return text;
    }

    void set_clock(std::function<std::chrono::steady_clock::time_point()> clock) {
        std::lock_guard<std::mutex> guard(lock_);
        clock_ = std::move(clock);
        entries_.clear();
    }

private:
    struct entry_t {
        std::chrono::steady_clock::time_point when;
        std::string text;
    };
    std::mutex lock_;
    std::map<std::string, entry_t> entries_;
    std::function<std::chrono::steady_clock::time_point()> clock_;
};

lockers_cache_t& lockers_cache() {
    static lockers_cache_t cache;
    return cache;
}

std::string archive_lockers(const std::string& path) { return lockers_cache().text(path); }

}  // namespace

void SetAgeFilesClock(std::function<std::chrono::steady_clock::time_point()> clock) {
    lockers_cache().set_clock(std::move(clock));
}

void AgeFiles(const std::string& archive, const std::string& extension, std::uint32_t count) {
    try {
        // The first free age; count + 1 when every age up to the count is taken.
        std::uint32_t free = 0;
        while (free <= count && win::fs::FileExists(MakeAgedFileName(archive, extension, free))) ++free;
        if (free == 0) return;
        if (free > count) {
            win::fs::RemoveFile(MakeAgedFileName(archive, extension, count), &archive_lockers);
            free = count;
        }
        for (std::uint32_t n = free; n-- > 0;)
            win::fs::MoveFile(MakeAgedFileName(archive, extension, n), MakeAgedFileName(archive, extension, n + 1),
                              &archive_lockers);
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Cannot age file. File path: [%1]. Extension: [%2]. Ages limit: [%3].", archive,
                                extension, std::to_string(count), e);
    }
}

}  // namespace win::fs
