#pragma once
// win::win_log_file_t: the log file receiver. Appends to a file held open with
// read sharing only, so other processes can read it but not write it.
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "Basekit/logging/log_receiver.h"
#include "Basekit/win/file/win_file.h"

namespace win {

class win_log_file_t : public logging::receiver::log_file_t {
public:
    // Opens or creates the file at `path` (UTF-8) and positions it at its end.
    // A file held by another writer throws exc::file_locked_exc_t; any other
    // failure exc::win_sys_exc_t.
    explicit win_log_file_t(const std::string& path);
    // The same, but null for a file held by another writer, without asking
    // who holds it (which walks every process of the host): the log start
    // tries the numbered names past the held ones.
    static std::shared_ptr<win_log_file_t> open_unless_held(const std::string& path);

    // Never fails visibly: an entry that cannot be written is lost. The first
    // such loss is reported to the event log (log_failure.h); once writing
    // works again, a line saying how many lines were lost comes first.
    void write(const std::string& entry) override;
    std::string path() const override;
    std::string line_ending() const override { return lineEnding_; }
    std::uint64_t size() const override;
    // Copies the file into the archive writer, closes the writer and empties
    // the file. On a failure, closing included, the file is left whole and
    // writing goes on at its end.
    void compress_into(std::shared_ptr<util::zip_writer_t> writer) override;

private:
    win_log_file_t(const std::string& path, HANDLE handle);
    std::uint64_t lines_of(const std::string& entry) const;
    void cut_back() noexcept;

    std::string lineEnding_ = "\r\n";
    boost::shared_ptr<win_file_t> file_;
    std::uint64_t end_ = 0;   // the end of the last whole entry
    std::uint64_t lost_ = 0;  // lines lost since the last write that worked
    bool reported_ = false;
};

}  // namespace win
