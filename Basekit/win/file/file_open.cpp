/*
 * Opens files through CreateFileW and puts the handles into win_file_t objects. The two handle
 * functions and open() follow the same order: enter a tracked operation, check access to the path,
 * begin a file operation session, then call CreateFileW. The factories create, open_read and
 * open_or_create add performance events around a handle function, while open() does all the steps
 * itself from an options record. The event after opening is reached only on success, since a
 * failure leaves through ThrowFileError.
 */
#include "Basekit/win/file/file_open.h"

#include <boost/make_shared.hpp>

#include "Basekit/config/options.h"
#include "Basekit/ctx/basekit_ctx.h"
#include "Basekit/logging/log_section.h"
#include "Basekit/perf/operation_tracker.h"
#include "Basekit/perf/perf_log.h"
#include "Basekit/runtime/format.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/win/fs/fs_calls.h"
#include "Basekit/win/paths/paths.h"
#include "Basekit/win/rm/restart_manager.h"

namespace win {

namespace {

void check_access(const util::dual_string_t& path) { CBasekitCtx::Instance()->CheckFilesAccess(path); }

// Builds the file object; a failure closes the handle.
boost::shared_ptr<IIoFile> make_file(HANDLE handle, const util::dual_string_t& path, bool noPerfEvents,
                                     bool asynchronous) {
    return boost::make_shared<win_file_t>(handle, path, noPerfEvents, asynchronous);
}

// The kinds look like bits but are compared whole, so a mix such as 1 | 2 = 3 ends in the default,
// as does the record's initial kind 0. The result 0 is no valid disposition, so callers have to
// set exactly one kind.
DWORD disposition_of(std::int32_t kind) {
    switch (kind) {
        case SFileOpenOptions::kCreateNew: return CREATE_NEW;
        case SFileOpenOptions::kCreateAlways: return CREATE_ALWAYS;
        case SFileOpenOptions::kOpenAlways: return OPEN_ALWAYS;
        case SFileOpenOptions::kOpenExisting: return OPEN_EXISTING;
        case SFileOpenOptions::kTruncateExisting: return TRUNCATE_EXISTING;
        default: return 0;
    }
}

// Only logs; the opening goes on without the option.
void warn_unsupported(const char* pattern, const util::dual_string_t& path) {
    logging::default_section().warning(util::FormatKeepError(pattern, path.utf8()));
}

// The opening events are written only while the open category is enabled,
// and never for a file opened without performance events.
bool open_events(bool noPerfEvents) { return !noPerfEvents && perf::IsPerfCategoryEnabled(513); }

// Checks the event's own category on top of open_events, so event 514 or 515 appears only while
// both it and 513 are enabled.
void log_path_event(std::uint32_t code, const util::dual_string_t& path) {
    if (!perf::IsPerfCategoryEnabled(code)) return;
    const perf::CPerfEventArg text(path.utf8());
    perf::LogPerfEvent(code, {&text});
}

// 513 before a create: the path and a 64-bit zero.
void log_create_event(const util::dual_string_t& path) {
    if (!perf::IsPerfCategoryEnabled(513)) return;
    perf::LogPerfEvent2(513, perf::CPerfEventArg(path.utf8()), perf::CPerfEventArg(std::int64_t{0}));
}

// 516 once the handle exists: the handle (32 bits) and the path.
void log_opened_event(HANDLE handle, const util::dual_string_t& path) {
    if (!perf::IsPerfCategoryEnabled(516)) return;
    perf::LogPerfEvent2(516, perf::CPerfEventArg(static_cast<std::int32_t>(reinterpret_cast<std::uintptr_t>(handle))),
                        perf::CPerfEventArg(path.utf8()));
}

}  // namespace

HANDLE CreateOrOpenFileHandle(const util::dual_string_t& path, DWORD disposition, DWORD flagsAndAttributes) {
    perf::BeginTrackedOperation();
    // Declared right after the operation begins, so that it is left on every way out, exceptions
    // included.
    perf::leave_tracked_operation tracked;
    check_access(path);
    const std::u16string& wide = path.utf16();
    auto session = fs::detail::BeginFileOperation(wide);
    // Only adds a flag; those passed by the caller stay.
    if (fs::IsNetworkPath(wide) && config::GetOptions().NetworkWriteThrough)
        flagsAndAttributes |= FILE_FLAG_WRITE_THROUGH;
    // Sharing only reading means the open fails while another handle has the file open for
    // writing, and later opens for writing fail while this handle lives.
    HANDLE handle = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, disposition,
                                flagsAndAttributes, nullptr);
    if (handle == INVALID_HANDLE_VALUE) ThrowFileError("Failed to create or open file [%1].", wide);
    return handle;
}

HANDLE OpenFileHandleReadOnly(const util::dual_string_t& path) {
    perf::BeginTrackedOperation();
    perf::leave_tracked_operation tracked;
    check_access(path);
    const std::u16string& wide = path.utf16();
    auto session = fs::detail::BeginFileOperation(wide);
    HANDLE handle = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        // Read at once, before another call can replace it.
        const DWORD code = GetLastError();
        // Backup semantics can get past a denial for a caller holding the backup privilege, and
        // are needed to open a directory. A sharing violation is instead retried with writers
        // allowed, for a file that someone has open for writing. There is at most one retry, and
        // other errors get none.
        if (code == ERROR_ACCESS_DENIED)
            handle = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        else if (code == ERROR_SHARING_VIOLATION)
            handle = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                 0, nullptr);
        if (handle == INVALID_HANDLE_VALUE) ThrowFileError("Failed to open file [%1] in readonly mode.", wide);
    }
    return handle;
}

boost::shared_ptr<IIoFile> win_file_t::create(const util::dual_string_t& path) {
    // Decided once, so the events before and after the opening follow the same answer even if the
    // category is switched in between.
    const bool events = open_events(false);
    if (events) log_create_event(path);
    // CREATE_ALWAYS empties a file that already exists, unlike the OPEN_ALWAYS of open_or_create.
    HANDLE handle = CreateOrOpenFileHandle(path, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL);
    if (events) log_opened_event(handle, path);
    return make_file(handle, path, false, false);
}

boost::shared_ptr<IIoFile> win_file_t::open_read(const util::dual_string_t& path) {
    const bool events = open_events(false);
    if (events) log_path_event(514, path);
    HANDLE handle = OpenFileHandleReadOnly(path);
    if (events) log_opened_event(handle, path);
    return make_file(handle, path, false, false);
}

boost::shared_ptr<IIoFile> win_file_t::open_or_create(const util::dual_string_t& path, bool noPerfEvents,
                                                      bool asynchronous) {
    const bool events = open_events(noPerfEvents);
    if (events) log_path_event(515, path);
    // The overlapped flag on the handle and the asynchronous argument given to the file object
    // below have to agree, so both come from the same parameter.
    HANDLE handle = CreateOrOpenFileHandle(path, OPEN_ALWAYS,
                                           FILE_ATTRIBUTE_NORMAL | (asynchronous ? FILE_FLAG_OVERLAPPED : 0));
    if (events) log_opened_event(handle, path);
    return make_file(handle, path, noPerfEvents, asynchronous);
}

boost::shared_ptr<IIoFile> win_file_t::open_or_create_utf8(const std::string& path, bool noPerfEvents) {
    return open_or_create(util::dual_string_t(path), noPerfEvents, false);
}

boost::shared_ptr<IIoFile> win_file_t::open(const util::dual_string_t& path, const SFileOpenOptions& options) {
    using O = SFileOpenOptions;
    const bool noPerfEvents = options.flags & O::kNoPerfEvents;
    const bool asynchronous = options.flags & O::kOverlapped;
    // With backup semantics already asked for, the retry would only repeat the same call.
    const bool noBackupRetry = options.flags & (O::kNoBackupRetry | O::kBackupSemantics);
    // Likewise, a caller that already shares writing gains nothing from the sharing retry.
    const bool noShareRetry = (options.flags & O::kNoShareRetry) || (options.share & O::kShareWrite);
    const std::u16string& wide = path.utf16();
    // The network option matters only when writing is requested; kWriteThrough below sets the same
    // flag for any path.
    const bool writeThrough = (options.access & O::kWrite) && fs::IsNetworkPath(wide) &&
                              config::GetOptions().NetworkWriteThrough;
    const bool events = open_events(noPerfEvents);
    if (events) log_path_event(515, path);

    // The session is held until the file object is complete.
    perf::BeginTrackedOperation();
    perf::leave_tracked_operation tracked;
    check_access(path);
    auto session = fs::detail::BeginFileOperation(wide);

    DWORD access = 0;
    if (options.access & O::kRead) access |= GENERIC_READ;
    if (options.access & O::kWrite) access |= GENERIC_WRITE;
    // The three share bits have the same values as the FILE_SHARE constants, so masking replaces a
    // translation; higher bits are dropped.
    DWORD share = options.share & 7;
    const DWORD disposition = disposition_of(options.kind);

    DWORD flags = 0;
    if (options.flags & O::kOverlapped) flags |= FILE_FLAG_OVERLAPPED;
    if (options.flags & O::kOpenReparsePoint) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
    if (options.flags & O::kNoBuffering) flags |= FILE_FLAG_NO_BUFFERING;
    if (options.flags & O::kSequentialScan) flags |= FILE_FLAG_SEQUENTIAL_SCAN;
    if (options.flags & O::kWriteThrough) flags |= FILE_FLAG_WRITE_THROUGH;
    if (options.flags & O::kRandomAccess) flags |= FILE_FLAG_RANDOM_ACCESS;
    if (options.flags & O::kBackupSemantics) flags |= FILE_FLAG_BACKUP_SEMANTICS;
    if (writeThrough) flags |= FILE_FLAG_WRITE_THROUGH;
    // Options that steer only this function add no system flag: kNoPerfEvents | kNoShareRetry
    // (0x22) on a local path leaves 0 and so becomes the normal attribute.
    if (flags == 0) flags = FILE_ATTRIBUTE_NORMAL;

    // Logged before the opening, so the warning appears even if that fails.
    if (options.flags & O::kAppend)
        warn_unsupported("Opening '{}': append option is not supported for Windows files.", path);
    if (options.flags & O::kForcedSync)
        warn_unsupported("Opening '{}': forced sync option is not supported for Windows files.", path);

    HANDLE handle = CreateFileW(wide.c_str(), access, share, nullptr, disposition, flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        // Each retry changes one thing and keeps the access and disposition. For a sharing
        // violation, share 1 (reading) becomes 3 (reading and writing).
        if (code == ERROR_ACCESS_DENIED && !noBackupRetry) {
            handle = CreateFileW(wide.c_str(), access, share, nullptr, disposition, flags | FILE_FLAG_BACKUP_SEMANTICS,
                                 nullptr);
        } else if (code == ERROR_SHARING_VIOLATION && !noShareRetry) {
            share |= FILE_SHARE_WRITE;
            handle = CreateFileW(wide.c_str(), access, share, nullptr, disposition, flags, nullptr);
        } else {
            // ThrowFileError is passed no code, so the first call's error is put back as the
            // thread's last error. After a retry, the last error is the retry's own.
            SetLastError(code);
        }
        if (handle == INVALID_HANDLE_VALUE) ThrowFileError("Failed to create or open file [%1].", wide);
    }

    // Built before the size is set: SetFileSize needs the object's performance flags, and from
    // here on the handle belongs to an object if an exception is thrown.
    boost::shared_ptr<win_file_t> file = boost::make_shared<win_file_t>(handle, path, noPerfEvents, asynchronous);
    // Zero means no change, so this field cannot be used to empty a file.
    if (options.initial_size != 0) {
        SetFileSize(handle, options.initial_size, path.utf8(), file->perf_flags().set_size);
        // Puts the position back to the start, so that the caller's first read or write begins
        // there whatever the sizing did to it.
        file->seek_begin(0);
    }
    // Comes after the sizing, so a file whose size could not be set gets no opened event.
    if (events) log_opened_event(handle, path);
    return file;
}

}  // namespace win
