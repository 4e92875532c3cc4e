#pragma once
// The log: turns entries into formatted lines under one recursive lock, keeps
// them pending while it has no receiver, and writes them to its receiver once
// one is attached, checking the receiver's size every 1000 lines.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <windows.h>

#include "Basekit/logging/line_format.h"
#include "Basekit/logging/log_lock.h"
#include "Basekit/logging/log_receiver.h"

namespace logging {

// Set by the log start from "-verbose"; the log itself never reads it.
extern std::atomic<bool> verbose;

// The per-thread indentation of one log: an integer per thread, 0 on a
// thread's first use. Read and changed through the functions of log_section.h.
class indent_counter_t {
public:
    indent_counter_t() noexcept;
    ~indent_counter_t();
    indent_counter_t(const indent_counter_t&) = delete;
    indent_counter_t& operator=(const indent_counter_t&) = delete;

    // False when the calling thread's value cannot be reached.
    bool get(std::int32_t& value) const noexcept;
    bool set(std::int32_t value) noexcept;

private:
    DWORD slot_;
};

class log_t {
public:
    // Lines between two size checks of the receiver.
    static constexpr std::uint64_t check_interval = 1000;
    // Entries kept while no receiver is attached, and their bytes at most;
    // later ones are dropped and counted. Entries can be long (a failed
    // handshake's report): the count alone would let them hold hundreds of MB.
    static constexpr std::size_t max_pending_entries = 65536;
    static constexpr std::size_t max_pending_bytes = 8u << 20;

    // The process log, created on first use; safe from any thread and from
    // static initialisers. Empty once the process has released it at exit.
    static std::shared_ptr<log_t> instance();

    // A log with no receiver; masking and size checking off.
    log_t();
    // A private log with its receiver already attached; it never masks and
    // never checks sizes unless switched on.
    explicit log_t(std::shared_ptr<receiver::log_file_t> receiver);
    ~log_t();
    log_t(const log_t&) = delete;
    log_t& operator=(const log_t&) = delete;

    // Formats the entry and writes it to the receiver, or keeps it pending.
    // Never throws; an entry that cannot be formatted or written is lost.
    void write(std::int32_t lineType, std::int32_t indent, const std::shared_ptr<format::line_format_t>& lineFormat,
               const std::string& text) noexcept;

    // Replaces the receiver; pending entries reach the new one at the next write.
    void set_receiver(std::shared_ptr<receiver::log_file_t> receiver);
    // For a log whose file receiver could not be created: each entry while it
    // has no receiver asks the receiver layer for one on `paths` again
    // (services_t::reopen_file_receiver), as a failed write is tried again at
    // the next line. Entries wait pending meanwhile.
    void reopen_receiver_on(std::vector<std::string> paths);
    std::shared_ptr<receiver::log_file_t> get_receiver() const;

    // Asks the receiver to rotate; after a rotation writes the resume banner.
    // A failure of the rotation is thrown.
    void check_rotation();
    // Writes "LOG: Resuming log session" and a line of "=" (unless headersOnly),
    // then the header lines between "{" and "}". Neither counted nor checked.
    void resume(bool headersOnly);

    // Replaces the lines repeated in every resume banner.
    void set_header_lines(std::vector<std::string> lines);

    void enable_masking() noexcept;
    bool is_masking_enabled() const noexcept { return masking_.load(std::memory_order_acquire); }
    void enable_size_checking();
    bool is_size_checking() const;

    indent_counter_t& indent_counter() noexcept { return indent_; }

    // The lock every write holds; recursive, so code under it may log again.
    log_lock_t& mutex() noexcept { return lock_; }

private:
    void deliver(receiver::log_file_t& receiver, const std::string& entry);
    void flush_pending(receiver::log_file_t& receiver);
    std::shared_ptr<receiver::log_file_t> reopen_receiver();

    mutable log_lock_t lock_;
    std::shared_ptr<receiver::log_file_t> receiver_;
    // Entries being written on the owning thread (a write may log again), and the
    // receivers replaced meanwhile, kept until the outermost entry is written:
    // a write holds its receiver by a plain pointer.
    std::uint32_t writing_ = 0;
    std::vector<std::shared_ptr<receiver::log_file_t>> replaced_;
    indent_counter_t indent_;
    std::uint64_t sinceCheck_ = 0;
    bool sizeChecking_ = false;
    bool rotating_ = false;  // a rotation runs on the thread that holds lock_
    std::atomic<bool> masking_{false};
    std::vector<std::string> pending_;
    std::size_t pendingBytes_ = 0;
    std::uint64_t droppedPending_ = 0;
    std::vector<std::string> headerLines_;
    std::vector<std::string> reopenPaths_;
    std::shared_ptr<format::line_format_t> defaultFormat_;
};

}  // namespace logging
