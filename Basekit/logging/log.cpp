#include "Basekit/logging/log.h"

#include <cstdint>

namespace logging {

std::atomic<bool> verbose{false};

namespace receiver {
namespace {
std::atomic<const services_t*> g_services{nullptr};
}
void install_services(const services_t* services) noexcept { g_services.store(services, std::memory_order_release); }
const services_t* installed_services() noexcept { return g_services.load(std::memory_order_acquire); }
}  // namespace receiver

// ---- indentation counter ----------------------------------------------------

// The value lives in a thread-local slot as a plain word: nothing to allocate,
// nothing to free when a thread ends. The thread's last error is kept across
// the slot calls so that logging never changes it.

indent_counter_t::indent_counter_t() noexcept {
    const DWORD saved = GetLastError();
    slot_ = TlsAlloc();
    SetLastError(saved);
}

indent_counter_t::~indent_counter_t() {
    if (slot_ != TLS_OUT_OF_INDEXES) TlsFree(slot_);
}

bool indent_counter_t::get(std::int32_t& value) const noexcept {
    if (slot_ == TLS_OUT_OF_INDEXES) return false;
    const DWORD saved = GetLastError();
    value = static_cast<std::int32_t>(reinterpret_cast<std::intptr_t>(TlsGetValue(slot_)));
    SetLastError(saved);
    return true;
}

bool indent_counter_t::set(std::int32_t value) noexcept {
    if (slot_ == TLS_OUT_OF_INDEXES) return false;
    const DWORD saved = GetLastError();
    const BOOL ok = TlsSetValue(slot_, reinterpret_cast<void*>(static_cast<std::intptr_t>(value)));
    SetLastError(saved);
    return ok != FALSE;
}

// ---- the process log ----------------------------------------------------------

namespace {

// The process-wide reference lives in storage that is never destroyed, so that
// instance() stays callable from any static constructor or destructor. At exit
// the reference is dropped; the log itself goes when the last section holding
// it goes, and instance() then answers empty.
struct process_log_slot_t {
    std::mutex lock;
    std::shared_ptr<log_t> log;
    bool released = false;
};

process_log_slot_t& process_log_slot() {
    static process_log_slot_t* slot = new process_log_slot_t;
    return *slot;
}

struct process_log_release_t {
    process_log_release_t() { process_log_slot(); }
    ~process_log_release_t() {
        process_log_slot_t& slot = process_log_slot();
        std::shared_ptr<log_t> last;
        std::lock_guard<std::mutex> guard(slot.lock);
        slot.released = true;
        last.swap(slot.log);
    }
} g_processLogRelease;

const std::string kNoReceiverEnding = "\r\n";

// Each thread's buffer for the lines of its entries, used in place. A write
// nested in another on the same thread, or made while the thread's storage
// is being torn down (a destructor that logs), makes a buffer of its own.
constexpr std::size_t kKeptLineBuffer = 4096;
thread_local bool t_lineBufferGone = false;
thread_local bool t_lineBufferInUse = false;
struct line_buffer_t {
    std::string text;
    ~line_buffer_t() { t_lineBufferGone = true; }
};
thread_local line_buffer_t t_lineBuffer;

// The buffer of one entry: the thread's own when it is free, else `own`.
class entry_buffer_t {
public:
    explicit entry_buffer_t(std::string& own) noexcept
        : shared_(!t_lineBufferGone && !t_lineBufferInUse), text_(shared_ ? t_lineBuffer.text : own) {
        if (shared_) t_lineBufferInUse = true;
        text_.clear();
    }
    ~entry_buffer_t() {
        if (!shared_) return;
        // For the thread's next entry, unless it grew large.
        if (text_.capacity() > kKeptLineBuffer) std::string().swap(text_);
        t_lineBufferInUse = false;
    }
    entry_buffer_t(const entry_buffer_t&) = delete;
    entry_buffer_t& operator=(const entry_buffer_t&) = delete;
    std::string& text() noexcept { return text_; }

private:
    const bool shared_;
    std::string& text_;
};

// Counts the entries in progress on the lock's owner; the receivers replaced
// while any was go once the outermost one ends.
class entry_scope_t {
public:
    entry_scope_t(std::uint32_t& writing, std::vector<std::shared_ptr<receiver::log_file_t>>& replaced) noexcept
        : writing_(writing), replaced_(replaced) {
        ++writing_;
    }
    ~entry_scope_t() {
        if (--writing_ == 0 && !replaced_.empty()) replaced_.clear();
    }
    entry_scope_t(const entry_scope_t&) = delete;
    entry_scope_t& operator=(const entry_scope_t&) = delete;

private:
    std::uint32_t& writing_;
    std::vector<std::shared_ptr<receiver::log_file_t>>& replaced_;
};

}  // namespace

std::shared_ptr<log_t> log_t::instance() {
    process_log_slot_t& slot = process_log_slot();
    std::lock_guard<std::mutex> guard(slot.lock);
    if (!slot.log && !slot.released) slot.log = std::make_shared<log_t>();
    return slot.log;
}

log_t::log_t() : defaultFormat_(std::make_shared<format::line_format_t>(format::make_default_line_prefix())) {}

log_t::log_t(std::shared_ptr<receiver::log_file_t> receiver) : log_t() { receiver_ = std::move(receiver); }

log_t::~log_t() = default;

void log_t::write(std::int32_t lineType, std::int32_t indent, const std::shared_ptr<format::line_format_t>& lineFormat,
                  const std::string& text) noexcept {
    try {
        std::lock_guard<log_lock_t> guard(lock_);
        if (!lineFormat) return;
        const entry_scope_t entry(writing_, replaced_);
        try {
            // Held by a plain pointer: a receiver that a nested write replaces is
            // kept until this entry is written (set_receiver).
            receiver::log_file_t* target = receiver_ ? receiver_.get() : reopen_receiver().get();
            std::string own;
            entry_buffer_t buffer(own);
            std::string& out = buffer.text();
            lineFormat->append_text(out, lineType, indent, target ? target->line_ending() : kNoReceiverEnding, text);
            if (target) {
                if (!pending_.empty() || droppedPending_ != 0) flush_pending(*target);
                deliver(*target, out);
            } else if (pending_.size() < max_pending_entries && out.size() <= max_pending_bytes - pendingBytes_) {
                pendingBytes_ += out.size();
                pending_.push_back(out);
            } else {
                ++droppedPending_;
            }
        } catch (...) {
            // Logging never fails its caller: the entry, or what is left of it, is lost.
        }
    } catch (...) {
    }
}

void log_t::deliver(receiver::log_file_t& target, const std::string& entry) {
    target.write(entry);
    // Lines that the rotation itself logs are neither counted nor checked: a
    // rotation that logs and fails would otherwise start itself again and again.
    if (!sizeChecking_ || rotating_) return;
    if (++sinceCheck_ < check_interval) return;
    try {
        check_rotation();
        sinceCheck_ = 0;
    } catch (...) {
        // The count stays at the interval, so the check is repeated at the next
        // line until it succeeds; the entries themselves are kept.
    }
}

void log_t::flush_pending(receiver::log_file_t& target) {
    // Taken out first: a rotation while flushing writes its banner through a
    // nested write, which must find nothing pending.
    std::vector<std::string> lines;
    lines.swap(pending_);
    pendingBytes_ = 0;
    const std::uint64_t dropped = droppedPending_;
    droppedPending_ = 0;
    for (const std::string& entry : lines) deliver(target, entry);
    if (dropped != 0) {
        deliver(target, defaultFormat_->format_text(
                            line_info, 0, target.line_ending(),
                            "LOG: " + std::to_string(dropped) + " lines were dropped while the log had no receiver."));
    }
}

void log_t::set_receiver(std::shared_ptr<receiver::log_file_t> receiver) {
    std::shared_ptr<receiver::log_file_t> previous;
    std::lock_guard<log_lock_t> guard(lock_);
    previous.swap(receiver_);
    receiver_ = std::move(receiver);
    reopenPaths_.clear();
    // Replaced from within an entry on this thread: that entry still writes to it.
    if (writing_ != 0 && previous) replaced_.push_back(std::move(previous));
}

void log_t::reopen_receiver_on(std::vector<std::string> paths) {
    std::lock_guard<log_lock_t> guard(lock_);
    reopenPaths_ = std::move(paths);
}

std::shared_ptr<receiver::log_file_t> log_t::reopen_receiver() {
    if (reopenPaths_.empty()) return nullptr;
    const receiver::services_t* services = receiver::installed_services();
    if (!services || !services->reopen_file_receiver) return nullptr;
    // Taken out for the attempt: what the opening logs itself waits pending
    // and does not try again.
    std::vector<std::string> paths;
    paths.swap(reopenPaths_);
    std::shared_ptr<receiver::log_file_t> reopened = services->reopen_file_receiver(paths);
    if (!reopened) {
        reopenPaths_ = std::move(paths);
        return nullptr;
    }
    receiver_ = reopened;
    return reopened;
}

std::shared_ptr<receiver::log_file_t> log_t::get_receiver() const {
    std::lock_guard<log_lock_t> guard(lock_);
    return receiver_;
}

void log_t::check_rotation() {
    std::lock_guard<log_lock_t> guard(lock_);
    if (!receiver_) return;
    const receiver::services_t* services = receiver::installed_services();
    if (!services || !services->rotate_if_needed) return;
    if (rotating_) return;
    const std::shared_ptr<receiver::log_file_t> target = receiver_;
    bool rotated = false;
    rotating_ = true;
    try {
        rotated = services->rotate_if_needed(target);
    } catch (...) {
        rotating_ = false;
        throw;
    }
    rotating_ = false;
    if (rotated) resume(false);
}

void log_t::resume(bool headersOnly) {
    std::lock_guard<log_lock_t> guard(lock_);
    const bool saved = sizeChecking_;
    sizeChecking_ = false;
    if (!headersOnly) {
        write(line_info, 0, defaultFormat_, "LOG: Resuming log session");
        write(line_info, 0, defaultFormat_, std::string(84, '='));
    }
    if (!headerLines_.empty()) {
        write(line_info, 0, defaultFormat_, "{");
        for (const std::string& line : headerLines_) write(line_info, 1, defaultFormat_, line);
        write(line_info, 0, defaultFormat_, "}");
    }
    sizeChecking_ = saved;
}

void log_t::set_header_lines(std::vector<std::string> lines) {
    std::lock_guard<log_lock_t> guard(lock_);
    headerLines_ = std::move(lines);
}

void log_t::enable_masking() noexcept {
    try {
        std::lock_guard<log_lock_t> guard(lock_);
        masking_.store(true, std::memory_order_release);
    } catch (...) {
        masking_.store(true, std::memory_order_release);
    }
}

void log_t::enable_size_checking() {
    std::lock_guard<log_lock_t> guard(lock_);
    sizeChecking_ = true;
}

bool log_t::is_size_checking() const {
    std::lock_guard<log_lock_t> guard(lock_);
    return sizeChecking_;
}

}  // namespace logging
