#pragma once
// Receivers of a log's formatted entries, and what the log asks of the
// receiver layer (file, console and debugger receivers, rotation), which is
// built above this module and installs itself here.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace util {
class zip_writer_t;
}

namespace logging::receiver {

// Where a log writes its entries. Called only by its log, under the log's lock.
class log_file_t {
public:
    // One formatted entry: its lines, each already ending in line_ending().
    virtual void write(const std::string& entry) = 0;
    // UTF-8 path of the file; empty for receivers that are no file.
    virtual std::string path() const = 0;
    virtual std::string line_ending() const = 0;
    // Current size in bytes; 0 for receivers that are no file.
    virtual std::uint64_t size() const = 0;
    // Pours the content into the archive writer, completes the archive
    // (zip_writer_t::close) and only then empties the receiver.
    virtual void compress_into(std::shared_ptr<util::zip_writer_t> writer) = 0;
    virtual ~log_file_t() = default;
};

// The receiver layer's entry points. Any of them may be null.
struct services_t {
    // Rotates the receiver when it has reached its size limit; true when it did.
    // May throw; the log then checks again at its next line.
    bool (*rotate_if_needed)(const std::shared_ptr<log_file_t>& receiver) = nullptr;
    // The log start's file receiver for the first usable path; on failure it
    // appends its "Error: " lines to `messages` and returns null.
    std::shared_ptr<log_file_t> (*create_file_receiver)(const std::vector<std::string>& paths,
                                                        std::vector<std::string>& messages) = nullptr;
    // The file receiver again, for a log whose start could not create it (a
    // read-only or full log folder): null, and nothing reported, while it
    // still cannot be created.
    std::shared_ptr<log_file_t> (*reopen_file_receiver)(const std::vector<std::string>& paths) = nullptr;
    // The log start's console receiver; on failure as above.
    std::shared_ptr<log_file_t> (*create_stdout_receiver)(std::vector<std::string>& messages) = nullptr;
};

// Installs the receiver layer (null uninstalls it). The structure must outlive
// its installation. Until one is installed no receiver is ever created by the
// log start and no receiver rotates, so the process log keeps its lines pending.
void install_services(const services_t* services) noexcept;
const services_t* installed_services() noexcept;

}  // namespace logging::receiver
