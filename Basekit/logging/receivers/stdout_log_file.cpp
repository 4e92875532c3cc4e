#include "Basekit/logging/receivers/stdout_log_file.h"

#include <iostream>

namespace logging::receiver {

namespace {
void write_banner() { std::cout << std::string(74, '/') << std::endl; }
}  // namespace

stdout_log_file_t::stdout_log_file_t() = default;

stdout_log_file_t::~stdout_log_file_t() {
    try {
        write_banner();
    } catch (...) {
    }
}

void stdout_log_file_t::write(const std::string& entry) {
    try {
        std::cout.write(entry.data(), static_cast<std::streamsize>(entry.size()));
    } catch (...) {
    }
}

std::shared_ptr<log_file_t> create_stdout_receiver(std::vector<std::string>& messages) {
    try {
        auto receiver = std::make_shared<stdout_log_file_t>();
        write_banner();
        return receiver;
    } catch (const std::exception& e) {
        messages.push_back("Error: Failed to initialize stdout log.");
        messages.push_back(std::string("Error: ") + e.what());
        return nullptr;
    }
}

}  // namespace logging::receiver
