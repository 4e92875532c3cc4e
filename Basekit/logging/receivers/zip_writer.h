#pragma once
// util::zip_writer_t: writes one gzip file (level 9) through zlib.
//
// The stream goes to a temporary file beside the archive (partial_path); only
// close() puts it under the archive's name, once the stream is finished and
// read back whole. A writer killed or abandoned half-way thus never leaves an
// incomplete archive under the archive's name.
#include <cstdint>
#include <string>

#include <zlib.h>

namespace util {

class zip_writer_t {
public:
    // Creates the temporary file of the archive `path` (UTF-8, a Windows path;
    // a leftover one is emptied) and starts a gzip stream on it.
    explicit zip_writer_t(const std::string& path);
    // Unless close() did: finishes the stream, closes the file and removes it,
    // since what was written is no whole archive. A failure is logged, never
    // thrown.
    ~zip_writer_t();
    zip_writer_t(const zip_writer_t&) = delete;
    zip_writer_t& operator=(const zip_writer_t&) = delete;

    // Appends data; throws when zlib takes less than all of it. Failures of
    // the writer carry zlib's code ("Error code: %1") and its cause.
    void write(const void* data, std::int32_t length);
    // Finishes the stream, which writes its last blocks, closes the file,
    // reads it back and renames it to the archive's name, replacing a file of
    // that name. Throws when any of it fails: the temporary file is then
    // removed and the archive's name left as it was. The writer is closed
    // afterwards either way.
    void close();
    const std::string& path() const noexcept { return path_; }

    // The temporary file of the archive `path`, the archive's name followed by
    // ".part". One left behind by a process that died while writing is no
    // archive: whoever owns the log removes it.
    static std::string partial_path(const std::string& path);

private:
    std::string path_;
    gzFile file_ = nullptr;
    std::uint64_t written_ = 0;
};

}  // namespace util
