#include "Basekit/logging/receivers/win_log_file.h"

#include <vector>

#include <boost/make_shared.hpp>

#include "Basekit/exc/special_exc.h"
#include "Basekit/logging/line_format.h"
#include "Basekit/logging/receivers/log_failure.h"
#include "Basekit/logging/receivers/zip_writer.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/format.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/win/paths/paths.h"

namespace win {

namespace {

bool HeldByAnother(DWORD code) { return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION; }

// The log file's handle, or INVALID_HANDLE_VALUE with the error in `code`.
HANDLE OpenLogHandle(const std::string& path, DWORD& code) {
    const std::u16string wide = fs::ToLongPath(util::Utf8ToWideLossy(path));
    HANDLE handle = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    code = handle == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
    return handle;
}

HANDLE OpenLogHandleOrThrow(const std::string& path) {
    DWORD code = ERROR_SUCCESS;
    HANDLE handle = OpenLogHandle(path, code);
    if (handle != INVALID_HANDLE_VALUE) return handle;
    if (HeldByAnother(code)) throw exc::file_locked_exc_t(path);
    throw exc::win_sys_exc_t("Failed to create or open file [%1].", path, code);
}

}  // namespace

win_log_file_t::win_log_file_t(const std::string& path) : win_log_file_t(path, OpenLogHandleOrThrow(path)) {}

win_log_file_t::win_log_file_t(const std::string& path, HANDLE handle) {
    file_ = boost::make_shared<win_file_t>(handle, util::dual_string_t(path), true, false);
    file_->set_workload_counting(false);
    end_ = file_->seek_end(0);
}

std::shared_ptr<win_log_file_t> win_log_file_t::open_unless_held(const std::string& path) {
    DWORD code = ERROR_SUCCESS;
    HANDLE handle = OpenLogHandle(path, code);
    if (handle == INVALID_HANDLE_VALUE) {
        if (HeldByAnother(code)) return nullptr;
        throw exc::win_sys_exc_t("Failed to create or open file [%1].", path, code);
    }
    return std::shared_ptr<win_log_file_t>(new win_log_file_t(path, handle));
}

void win_log_file_t::write(const std::string& entry) {
    try {
        if (lost_ > 0) {
            // Writing works again: the gap is marked before the next line.
            const std::string notice =
                logging::format::line_format_t(logging::format::make_default_line_prefix())
                    .format_text(4, 0, lineEnding_,
                                 util::Format("LOG: The log file could not be written: %1 lines were lost.",
                                              std::to_string(lost_)));
            file_->write(notice.size(), notice.data());
            end_ += notice.size();
            lost_ = 0;
        }
        file_->write(entry.size(), entry.data());
        end_ += entry.size();
    } catch (const std::exception& e) {
        lost_ += lines_of(entry);
        cut_back();
        if (!reported_) {
            reported_ = true;
            logging::receiver::report_log_failure(
                util::Format("The log file [%1] cannot be written; its lines are lost until writing resumes.\n%2",
                             path(), std::string(e.what())));
        }
    }
}

std::uint64_t win_log_file_t::lines_of(const std::string& entry) const {
    std::uint64_t lines = 0;
    for (std::size_t at = entry.find(lineEnding_); at != std::string::npos; at = entry.find(lineEnding_, at + 1))
        ++lines;
    return lines == 0 ? 1 : lines;
}

void win_log_file_t::cut_back() noexcept {
    // A write that stopped half-way (a full disk) would leave a cut line for
    // the next one to run on; the file goes back to its last whole entry.
    try {
        SetFileSize(file_->handle(), end_, file_->path(), false);
        file_->seek_begin(end_);
    } catch (const std::exception&) {
    }
}

std::string win_log_file_t::path() const { return file_->path(); }

std::uint64_t win_log_file_t::size() const { return file_->size(); }

void win_log_file_t::compress_into(std::shared_ptr<util::zip_writer_t> writer) {
    try {
        file_->seek_begin(0);
        std::vector<char> block(1024 * 1024);
        for (;;) {
            const std::uint32_t n = file_->read(block.data(), block.size());
            if (n == 0 || n == 0xFFFFFFFFu) break;
            writer->write(block.data(), static_cast<std::int32_t>(n));
        }
        // The archive holds the copy only once its last blocks are written:
        // the file is emptied only after that has succeeded.
        writer->close();
        SetFileSize(file_->handle(), 0, file_->path(), file_->perf_flags().set_size);
        file_->seek_begin(0);
        end_ = 0;
    } catch (const std::exception& e) {
        // The copy may have stopped anywhere in the file: later lines must
        // still go to its end, not over what has not been archived.
        try {
            end_ = file_->seek_end(0);
        } catch (const std::exception&) {
        }
        exc::rethrow_with_trace("Cannot compress log file. Log: [%1].", path(), e);
    }
}

}  // namespace win
