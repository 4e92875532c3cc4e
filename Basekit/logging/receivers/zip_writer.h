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
    // Finishes the stream and closes the file; a failure is logged, never thrown.
    ~zip_writer_t();
    zip_writer_t(const zip_writer_t&) = delete;
    zip_writer_t& operator=(const zip_writer_t&) = delete;

    void write(const void* data, std::int32_t length);
    const std::string& path() const noexcept { return path_; }

private:
    std::string path_;
    gzFile file_ = nullptr;
};

}  // namespace util
