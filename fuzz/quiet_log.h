#pragma once
// A receiver for the process log of a fuzz target that drops every entry. A
// service's log has its file; without a receiver every entry of every input
// would wait in memory, and each input would end with more memory held than
// it began with, which has the fuzzer look for a leak after every input.
#include <cstdint>
#include <memory>
#include <string>

#include "Basekit/logging/log.h"
#include "Basekit/logging/log_receiver.h"

namespace fuzz {

class DroppingReceiver final : public logging::receiver::log_file_t {
public:
    void write(const std::string&) override {}
    std::string path() const override { return {}; }
    std::string line_ending() const override { return "\n"; }
    std::uint64_t size() const override { return 0; }
    void compress_into(std::shared_ptr<util::zip_writer_t>) override {}
};

// Entries are still formatted and written, as in the service.
inline void DropLogEntries() { logging::log_t::instance()->set_receiver(std::make_shared<DroppingReceiver>()); }

}  // namespace fuzz
