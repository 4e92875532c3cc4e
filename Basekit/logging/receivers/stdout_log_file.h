#pragma once
// The console receiver: entries go to the process's standard output, between
// two banner lines of 74 "/" written when it is created and destroyed.
#include <memory>
#include <string>
#include <vector>

#include "Basekit/logging/log_receiver.h"

namespace logging::receiver {

class stdout_log_file_t : public log_file_t {
public:
    stdout_log_file_t();
    ~stdout_log_file_t() override;

    void write(const std::string& entry) override;
    std::string path() const override { return path_; }
    std::string line_ending() const override { return lineEnding_; }
    std::uint64_t size() const override { return 0; }
    void compress_into(std::shared_ptr<util::zip_writer_t>) override {}

private:
    std::string path_;
    std::string lineEnding_ = "\n";
};

// The console receiver of the log start; on failure the two "Error: " lines
// are appended to `messages` and null is returned.
std::shared_ptr<log_file_t> create_stdout_receiver(std::vector<std::string>& messages);

}  // namespace logging::receiver
