#pragma once
// The log start of a program: attaching the process log's receiver and
// writing the start-up messages.
#include <string>
#include <vector>

namespace logging {

// Sets `verbose`, then opens the process log on `path` (UTF-8; an empty path
// gives the console) and writes the start-up messages. Lines logged earlier
// reach the receiver ahead of everything written after it.
void init_log(const std::string& path, bool verbose);

// Adds "LOG: Initializing log file for process with PID <pid>" to `messages`,
// creates the file receiver for the first usable path (the console receiver
// when `paths` is empty), attaches it and switches masking and size checking
// on. False when no receiver could be created (the receiver layer has then
// added its "Error: " lines to `messages`); a file receiver is then asked for
// again at each entry until it can be created (log_t::reopen_receiver_on).
bool open_log(const std::vector<std::string>& paths, std::vector<std::string>& messages);

// Each message as an information line of the unnamed section.
void write_start_messages(const std::vector<std::string>& messages) noexcept;

}  // namespace logging
