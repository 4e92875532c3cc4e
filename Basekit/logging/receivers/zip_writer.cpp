#include "Basekit/logging/receivers/zip_writer.h"

#include <io.h>
#include <windows.h>

#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/format.h"
#include "Basekit/runtime/unicode.h"

namespace util {

zip_writer_t::zip_writer_t(const std::string& path) : path_(path) {
    const char* mode = "wb9";
    int fd = -1;
    int openError = 0;
    try {
        const std::u16string wide = util::Utf8ToWideLossy(path);
        openError = _wsopen_s(&fd, wide.c_str(), _O_WRONLY | _O_CREAT | _O_BINARY, _SH_DENYNO, _S_IREAD | _S_IWRITE);
        if (openError != 0) throw exc::runtime_exc_t("Failed to open gzip file (error code: %2) : %1", path, openError);
        file_ = gzdopen(fd, mode);
        if (!file_) throw exc::win_sys_exc_t(GetLastError());
    } catch (const std::exception& e) {
        if (fd != -1) _close(fd);
        exc::rethrow_with_message("Failed to open GZ archive [%1]. Errno: %2", path, std::to_string(openError), e);
    }
}

zip_writer_t::~zip_writer_t() {
    if (!file_) return;
    const int result = gzclose(file_);
    file_ = nullptr;
    if (result != Z_OK) {
        try {
            logging::log_error_and_exception("Cannot close GZ archive [%1].", path_,
                                             exc::runtime_exc_t("Error code: %1", result));
        } catch (...) {
        }
    }
}

void zip_writer_t::write(const void* data, std::int32_t length) {
    if (gzwrite(file_, data, static_cast<unsigned>(length)) != 0) return;
    int error = Z_OK;
    gzerror(file_, &error);
    if (error != Z_ERRNO) return;
    try {
        throw exc::win_sys_exc_t(GetLastError());
    } catch (const std::exception& e) {
        exc::rethrow_with_message("Cannot add data to the GZ archive [%1].", path_, e);
    }
}

}  // namespace util
