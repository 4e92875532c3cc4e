#pragma once
// util::zip_writer_t: writes one gzip file (level 9) through zlib.
#include <cstdint>
#include <string>

#include <zlib.h>

namespace util {

class zip_writer_t {
public:
    // Creates or opens the file at `path` (UTF-8, a Windows path; an existing
    // file is not truncated) and starts a gzip stream on it.
    explicit zip_writer_t(const std::string& path);
    // Finishes the stream and closes the file unless close() did; a failure is
    // logged, never thrown.
    ~zip_writer_t();
    zip_writer_t(const zip_writer_t&) = delete;
    zip_writer_t& operator=(const zip_writer_t&) = delete;

    // Appends data; throws when zlib takes less than all of it. Failures of
    // the writer carry zlib's code ("Error code: %1") and its cause.
    void write(const void* data, std::int32_t length);
    // Finishes the stream, which writes its last blocks, and closes the file.
    // Throws when that fails: the archive is then incomplete. The writer is
    // closed afterwards either way.
    void close();
    const std::string& path() const noexcept { return path_; }

private:
    std::string path_;
    gzFile file_ = nullptr;
};

}  // namespace util
