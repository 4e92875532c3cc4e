/*
 * Starts the process log and records how the start went. The open step gathers its messages in a
 * list, because the new receiver is not attached while it is being created; the write step then
 * logs that list through the unnamed section. Both steps work on the shared process log, and
 * without installed services no receiver is created.
 */
#include "Basekit/logging/log_start.h"

#include <windows.h>

#include "Basekit/logging/log.h"
#include "Basekit/logging/log_section.h"

namespace logging {

void init_log(const std::string& path, bool verboseFlag) {
    verbose = verboseFlag;
    std::vector<std::string> paths;
    if (!path.empty()) paths.push_back(path);
    std::vector<std::string> messages;
    // The result is not needed here: after a failed start the messages are written too, and wait
    // in the log while it has no receiver.
    open_log(paths, messages);
    write_start_messages(messages);
}

bool open_log(const std::vector<std::string>& paths, std::vector<std::string>& messages) {
    messages.push_back("LOG: Initializing log file for process with PID " + std::to_string(GetCurrentProcessId()));

    std::shared_ptr<receiver::log_file_t> created;
    if (const receiver::services_t* services = receiver::installed_services()) {
        if (!paths.empty()) {
            if (services->create_file_receiver) created = services->create_file_receiver(paths, messages);
        } else if (services->create_stdout_receiver) {
            created = services->create_stdout_receiver(messages);
        }
    }
    const std::shared_ptr<log_t> log = log_t::instance();
    if (!log) return false;
    // Entries are masked from now on, also those that wait for a file that
    // cannot be created yet and reach it once it can.
    log->enable_masking();
    log->enable_size_checking();
    if (!created) {
        if (!paths.empty()) log->reopen_receiver_on(paths);
        return false;
    }
    log->set_receiver(std::move(created));
    return true;
}

void write_start_messages(const std::vector<std::string>& messages) noexcept {
    try {
        log_section_t section;
        for (const std::string& message : messages) section.info(message);
    } catch (...) {
    }
}

}  // namespace logging
