#include "Basekit/logging/receivers/zip_writer.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <io.h>
#include <windows.h>

#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/format.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/win/fs/fs_remove.h"

namespace util {

namespace {

// A failure of zlib: "Error code: %1" with zlib's code, then its cause.
exc::runtime_exc_t zlib_failure(int code, const std::string& cause) {
    exc::runtime_exc_t e("Error code: %1", code);
    e.set_code(code);
    if (!cause.empty()) e.add_message(cause);
    return e;
}

// The cause of a zlib code when the stream is gone: the C run-time's text of
// `error` for a failed call on the file (Z_ERRNO), else zlib's text of the code.
std::string cause_of(int code, int error) {
    if (code == Z_ERRNO) return std::string(std::strerror(error)) + " (errno " + std::to_string(error) + ")";
    return zError(code);
}

void remove_quietly(const std::string& path) noexcept {
    try {
        DeleteFileW(util::Utf8ToWideLossy(path).c_str());
    } catch (...) {
    }
}

// Reads the gzip file back to its end: zlib checks each member's CRC and
// length there. Throws unless the stream is whole and holds `expected` bytes.
void check_archive(const std::string& path, std::uint64_t expected) {
    int fd = -1;
    const int openError = _wsopen_s(&fd, util::Utf8ToWideLossy(path).c_str(), _O_RDONLY | _O_BINARY, _SH_DENYNO, 0);
    if (openError != 0) throw exc::runtime_exc_t("Failed to open gzip file (error code: %2) : %1", path, openError);
    gzFile in = gzdopen(fd, "rb");
    if (!in) {
        _close(fd);
        throw zlib_failure(Z_MEM_ERROR, zError(Z_MEM_ERROR));
    }
    std::vector<char> block(1024 * 1024);
    std::uint64_t read = 0;
    int n = 0;
    while ((n = gzread(in, block.data(), static_cast<unsigned>(block.size()))) > 0) read += static_cast<unsigned>(n);
    int code = Z_OK;
    const char* message = gzerror(in, &code);
    const std::string cause = message ? message : "";
    const int closed = gzclose(in);
    if (n < 0) throw zlib_failure(code, cause);
    if (closed != Z_OK) throw zlib_failure(closed, zError(closed));
    if (read != expected)
        throw exc::runtime_exc_t("The archive holds %1 bytes instead of %2.", std::to_string(read),
                                 std::to_string(expected));
}

}  // namespace

std::string zip_writer_t::partial_path(const std::string& path) { return path + ".part"; }

zip_writer_t::zip_writer_t(const std::string& path) : path_(path) {
    const char* mode = "wb9";
    int fd = -1;
    int openError = 0;
    try {
        const std::u16string wide = util::Utf8ToWideLossy(partial_path(path));
        openError = _wsopen_s(&fd, wide.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _SH_DENYNO,
                              _S_IREAD | _S_IWRITE);
        if (openError != 0) throw exc::runtime_exc_t("Failed to open gzip file (error code: %2) : %1", path, openError);
        errno = 0;
        file_ = gzdopen(fd, mode);
        if (!file_) {
            // zlib only fails to allocate its state here.
            const int error = errno;
            const int code = error != 0 ? Z_ERRNO : Z_MEM_ERROR;
            throw zlib_failure(code, cause_of(code, error));
        }
    } catch (const std::exception& e) {
        if (fd != -1) _close(fd);
        exc::rethrow_with_message("Failed to open GZ archive [%1]. Errno: %2", path, std::to_string(openError), e);
    }
}

zip_writer_t::~zip_writer_t() {
    if (!file_) return;
    const int result = gzclose(file_);
    const int error = errno;
    file_ = nullptr;
    remove_quietly(partial_path(path_));
    if (result != Z_OK) {
        try {
            logging::log_error_and_exception("Cannot close GZ archive [%1].", path_,
                                             zlib_failure(result, cause_of(result, error)));
        } catch (...) {
        }
    }
}

void zip_writer_t::write(const void* data, std::int32_t length) {
    if (length <= 0) return;
    if (gzwrite(file_, data, static_cast<unsigned>(length)) == length) {
        written_ += static_cast<std::uint64_t>(length);
        return;
    }
    // Whatever zlib refused, the archive misses it: every failure counts.
    int code = Z_OK;
    const char* message = gzerror(file_, &code);
    std::string cause = message ? message : "";
    // zlib names the descriptor first ("<fd:7>: "); the archive's path says more.
    if (cause.rfind("<fd:", 0) == 0 && cause.find(">: ") != std::string::npos) cause.erase(0, cause.find(">: ") + 3);
    try {
        throw zlib_failure(code, cause);
    } catch (const std::exception& e) {
        exc::rethrow_with_message("Cannot add data to the GZ archive [%1].", path_, e);
    }
}

void zip_writer_t::close() {
    if (!file_) return;
    errno = 0;
    const int result = gzclose(file_);
    const int error = errno;
    file_ = nullptr;
    const std::string partial = partial_path(path_);
    try {
        if (result != Z_OK) throw zlib_failure(result, cause_of(result, error));
        check_archive(partial, written_);
        win::fs::MoveFile(partial, path_);
    } catch (const std::exception& e) {
        remove_quietly(partial);
        exc::rethrow_with_message("Cannot close GZ archive [%1].", path_, e);
    }
}

}  // namespace util
