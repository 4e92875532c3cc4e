#pragma once
// Rotation of log files into gzip archives. The limits come from the product
// key ("AgentMaxLogSize", default 15 MiB, 0 turns rotation off;
// "AgentMaxLogCount", default 10, at most 1000), read once per process.
//
// Archives of the log file P: the newest is P + ".gz"; aged archive n is
// win::fs::MakeAgedFileName(P + ".gz", ".log.gz", n), n from 1 to the count.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Basekit/logging/log_receiver.h"

namespace logging {

// Reads the two limits into the arguments, each only when it was read; true
// when both were. The count is read only after the size. Never throws.
bool read_log_limits(std::uint64_t& sizeLimit, std::uint32_t& count) noexcept;

}  // namespace logging

namespace logging::receiver {

// Rotates the receiver when its size has reached the limit: ages the archives,
// pours the file into a new newest archive and empties it. True when it did.
// A failure is thrown with the log's path in a trace entry; when the archive
// could not be completed, the log file is left whole and the incomplete
// archive is removed.
bool rotate_if_needed(const std::shared_ptr<log_file_t>& receiver);
// The same, swallowing every failure.
bool rotate_quietly(const std::shared_ptr<log_file_t>& receiver) noexcept;
// Removes the temporary file of the newest archive of the log file `logPath`
// that a process killed while rotating left behind. Called by the process
// that has just opened the log file, which no other process can then rotate.
void remove_partial_archive(const std::string& logPath) noexcept;
// Numbered logs of `path` (numbered_log_name: "app_1.log" ...) are left by
// processes that found the log held by another; nothing reuses them but a
// later such process. Of those not held open, only the newest ones stay, as
// many as archives are kept ("AgentMaxLogCount"); older ones go with their
// archives. Failures are swallowed: a log that cannot go stays.
void age_numbered_logs(const std::string& path) noexcept;

}  // namespace logging::receiver

namespace win::fs {

// Frees the name of the newest archive `archive` by moving archives one age
// up, dropping the one of age `count` when every age is taken. Only the run
// of taken ages that starts at the newest is moved, so an attempt that failed
// half-way (a locked archive) is completed by the next one without deleting
// anything again.
// A failure to move or delete an archive that another process holds names
// the holders; they are looked up at most once a minute per archive name.
void AgeFiles(const std::string& archive, const std::string& extension, std::uint32_t count);

// ---- test seam ----
// The clock of the holders' look-up interval; an empty function restores the
// steady clock. Either way the holders known so far are forgotten.
void SetAgeFilesClock(std::function<std::chrono::steady_clock::time_point()> clock);

}  // namespace win::fs
