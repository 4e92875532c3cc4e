#include "Basekit/logging/receivers/log_open.h"

#include "Basekit/config/options.h"
#include "Basekit/logging/receivers/log_failure.h"
#include "Basekit/logging/receivers/log_file_names.h"
#include "Basekit/win/fs/fs_queries.h"
#include "Basekit/win/paths/paths.h"
#include "Basekit/logging/receivers/reg_values.h"
#include "Basekit/logging/receivers/rotation.h"
#include "Basekit/logging/receivers/win_log_file.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/format.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/win/paths/paths.h"

namespace logging {

std::u16string make_log_file_path(const std::u16string& name) {
    std::u16string folder;
    if (!read_log_directory(folder)) folder = default_log_directory();
    return win::fs::JoinPathW(folder, name, u"\\");
}

bool read_log_directory(std::u16string& folder) noexcept {
    try {
        const receiver::detail::scoped_hkey_t key(
            receiver::detail::open_hklm_quietly(config::GetOptions().ProductRootKey, KEY_WOW64_64KEY));
        if (!key.get()) return false;
        return receiver::detail::read_string_value(key.get(), u"LogDirectory", folder);
    } catch (...) {
        return false;
    }
}

namespace {

// Creates every missing folder above the file `path`.
void create_folders_above(const std::string& path) { win::fs::CreateFolderPathUtf8(path); }

}  // namespace

std::u16string default_log_directory() {
    return win::fs::GetKnownFolder(win::fs::CSIDL_COMMON_APPDATA) + u"\\Korvo\\Backup\\";
}

}  // namespace logging

namespace logging::receiver {

std::string select_log_path(const std::vector<std::string>& paths) {
    if (paths.empty()) throw exc::runtime_exc_t("Log paths list is empty.");
    std::exception_ptr failure;
    for (const std::string& path : paths) {
        try {
            create_folders_above(path);
            return path;
        } catch (const std::exception&) {
            failure = std::current_exception();
        }
    }
    return alternative_log_path(paths.front(), failure);
}

std::string alternative_log_path(const std::string& path, const std::exception_ptr& failure) {
    std::u16string configured;
    if (read_log_directory(configured) && win::fs::IsPathInside(util::Utf8ToWideLossy(path), configured)) {
        const std::size_t cut = path.find_last_of("\\/");
        const std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
        const std::string alternative = util::WideToUtf8(
            win::fs::JoinPathW(default_log_directory(), util::Utf8ToWideStrict(name, name), u"\\"));
        create_folders_above(alternative);
        return alternative;
    }
    if (failure) std::rethrow_exception(failure);
    throw exc::runtime_exc_t("Failed to get alternative log path for path '%1'", path);
}

std::shared_ptr<log_file_t> open_log_file(const std::string& path) {
    for (int n = 0; n < 1000; ++n) {
        const std::string candidate = n == 0 ? path : numbered_log_name(path, std::to_string(n));
        if (auto file = win::win_log_file_t::open_unless_held(candidate)) return file;
    }
    throw exc::runtime_exc_t("All log files are locked.");
}

namespace {

std::shared_ptr<log_file_t> open_file_receiver(const std::vector<std::string>& paths) {
    const std::string path = select_log_path(paths);
    std::shared_ptr<log_file_t> receiver = open_log_file(path);
    remove_partial_archive(receiver->path());
    rotate_quietly(receiver);
    age_numbered_logs(path);
    return receiver;
}

}  // namespace

std::shared_ptr<log_file_t> reopen_file_receiver(const std::vector<std::string>& paths) {
    try {
        return open_file_receiver(paths);
    } catch (...) {
        return nullptr;
    }
}

std::shared_ptr<log_file_t> create_file_receiver(const std::vector<std::string>& paths,
                                                 std::vector<std::string>& messages) {
    try {
        return open_file_receiver(paths);
    } catch (const std::exception& e) {
        try {
            const std::string first = paths.empty() ? std::string("n/a") : paths.front();
            const std::string failed = util::FormatPercentArgs("Failed to initialize log [%1].", {first});
            messages.push_back("Error: " + failed);
            messages.push_back(std::string("Error: ") + e.what());
            // The lines stay in memory, where nobody sees them.
            report_log_failure(failed + "\n" + e.what());
        } catch (...) {
        }
        return nullptr;
    }
}

}  // namespace logging::receiver
