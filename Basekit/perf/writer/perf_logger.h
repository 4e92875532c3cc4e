#pragma once
// The performance log's file writer: a fixed buffer of records (the format of
// Basekit/perf/perf_log.h) appended to its file. Attach it to the process's
// configuration to record the enabled events:
//
//   perf::GetPerfConfig().writer = boost::make_shared<perf::CPerfLogger>(folder, "perf", "bin", 1 << 20);
#include <cstdint>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include "Basekit/perf/perf_log.h"

class IIoFile;

namespace perf {

// Appends to the file folder + base name ["_" index] ["." extension].
class CPerfLogger : public IPerfWriter {
public:
    // `folder` ends with its separator (it is joined to the base name as it is).
    CPerfLogger(std::string folder, std::string baseName, std::string extension, std::size_t capacity);
    CPerfLogger(const CPerfLogger&) = delete;
    CPerfLogger& operator=(const CPerfLogger&) = delete;

    // Buffers one record, flushing first when it does not fit; a record larger
    // than the whole buffer is dropped.
    void Append(std::uint32_t code, std::uint32_t size, const std::uint8_t* bytes) override;
    // Appends the buffered records to the file; failures are logged, never
    // thrown, and lose the buffered records. A full disk, an empty path or a
    // folder that cannot be made disables the writer for good.
    void Flush() override;

    std::string path();
    bool disabled();
    std::uint32_t file_index();
    std::size_t used();

private:
    void BuildPath();
    boost::shared_ptr<IIoFile> Open();

    boost::recursive_mutex lock_;
    std::size_t used_ = 0;
    std::vector<std::uint8_t> buffer_;
    std::string path_;
    std::string folder_;
    std::string baseName_;
    std::string extension_;
    std::uint32_t fileIndex_ = 0;
    bool disabled_ = false;
};

}  // namespace perf
