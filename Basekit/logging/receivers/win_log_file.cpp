#include "Basekit/logging/receivers/win_log_file.h"

#include <vector>

#include <boost/make_shared.hpp>

#include "Basekit/exc/special_exc.h"
#include "Basekit/logging/receivers/zip_writer.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/win/paths/paths.h"

namespace win {

win_log_file_t::win_log_file_t(const std::string& path) {
    const std::u16string wide = fs::ToLongPath(util::Utf8ToWideLossy(path));
    HANDLE handle = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        if (code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION) throw exc::file_locked_exc_t(path);
        throw exc::win_sys_exc_t("Failed to create or open file [%1].", path, code);
    }
    file_ = boost::make_shared<win_file_t>(handle, util::dual_string_t(path), true, false);
    file_->set_workload_counting(false);
    file_->seek_end(0);
}

void win_log_file_t::write(const std::string& entry) {
    try {
        file_->write(entry.size(), entry.data());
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
    } catch (const std::exception& e) {
        // The copy may have stopped anywhere in the file: later lines must
        // still go to its end, not over what has not been archived.
        try {
            file_->seek_end(0);
        } catch (const std::exception&) {
        }
        exc::rethrow_with_trace("Cannot compress log file. Log: [%1].", path(), e);
    }
}

}  // namespace win
