#pragma once
// Where log files live and how the log start opens one.
//
// The folder is "LogDirectory" of the product key when it is set, else the
// common application data folder followed by "\Korvo\Backup\". A log file
// held by another process is replaced by the first free numbered name
// ("app_1.log", "app_2.log" ... up to 999).
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "Basekit/logging/log_receiver.h"

namespace logging {

// The log folder joined with `name`.
std::u16string make_log_file_path(const std::u16string& name);
// True with the value when "LogDirectory" is set; failures give false.
bool read_log_directory(std::u16string& folder) noexcept;
std::u16string default_log_directory();

}  // namespace logging

namespace logging::receiver {

// The first path whose folders exist or can be created; when none can, the
// alternative of the first path.
std::string select_log_path(const std::vector<std::string>& paths);
// A path inside the configured log folder falls back to the default folder
// under the same file name; any other path rethrows `failure`.
std::string alternative_log_path(const std::string& path, const std::exception_ptr& failure);
// The receiver on `path` or on the first numbered name that is not locked.
std::shared_ptr<log_file_t> open_log_file(const std::string& path);
// The log start's file receiver; on failure two "Error: " lines go to
// `messages` and null is returned.
std::shared_ptr<log_file_t> create_file_receiver(const std::vector<std::string>& paths,
                                                 std::vector<std::string>& messages);
// The same receiver, quietly: null, and nothing reported, on a failure.
std::shared_ptr<log_file_t> reopen_file_receiver(const std::vector<std::string>& paths);

}  // namespace logging::receiver
