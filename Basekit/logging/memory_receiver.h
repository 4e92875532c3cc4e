#pragma once
// An in-memory receiver, for tests and benchmarks that look at what a log
// wrote, and a scope that captures the process log into one.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Basekit/logging/log.h"
#include "Basekit/logging/log_receiver.h"

namespace logging::receiver {

class memory_log_file_t : public log_file_t {
public:
    explicit memory_log_file_t(std::string lineEnding = "\n", std::string path = std::string())
        : lineEnding_(std::move(lineEnding)), path_(std::move(path)) {}

    void write(const std::string& entry) override {
        std::lock_guard<std::mutex> guard(lock_);
        text_ += entry;
        ++entries_;
    }
    std::string path() const override { return path_; }
    std::string line_ending() const override { return lineEnding_; }
    std::uint64_t size() const override {
        std::lock_guard<std::mutex> guard(lock_);
        return text_.size();
    }
    void compress_into(std::shared_ptr<util::zip_writer_t>) override {}

    // Everything written so far.
    std::string text() const {
        std::lock_guard<std::mutex> guard(lock_);
        return text_;
    }
    // The lines written so far, without their line endings.
    std::vector<std::string> lines() const {
        const std::string all = text();
        std::vector<std::string> out;
        std::size_t pos = 0;
        while (pos < all.size()) {
            std::size_t end = all.find(lineEnding_, pos);
            if (end == std::string::npos || lineEnding_.empty()) end = all.size();
            out.push_back(all.substr(pos, end - pos));
            pos = end + lineEnding_.size();
        }
        return out;
    }
    // The number of write calls (one per entry).
    std::uint64_t entries() const {
        std::lock_guard<std::mutex> guard(lock_);
        return entries_;
    }
    void clear() {
        std::lock_guard<std::mutex> guard(lock_);
        text_.clear();
        entries_ = 0;
    }

private:
    mutable std::mutex lock_;
    std::string lineEnding_;
    std::string path_;
    std::string text_;
    std::uint64_t entries_ = 0;
};

}  // namespace logging::receiver

namespace logging {

// Attaches an in-memory receiver to the process log for the life of the scope,
// then puts the previous receiver back. Lines still pending from before reach
// the capture with the first line written inside the scope.
class scoped_log_capture_t {
public:
    scoped_log_capture_t() : log_(log_t::instance()), receiver_(std::make_shared<receiver::memory_log_file_t>()) {
        if (log_) {
            previous_ = log_->get_receiver();
            log_->set_receiver(receiver_);
        }
    }
    ~scoped_log_capture_t() {
        if (log_) log_->set_receiver(previous_);
    }
    scoped_log_capture_t(const scoped_log_capture_t&) = delete;
    scoped_log_capture_t& operator=(const scoped_log_capture_t&) = delete;

    receiver::memory_log_file_t& receiver() { return *receiver_; }
    std::string text() const { return receiver_->text(); }

private:
    std::shared_ptr<log_t> log_;
    std::shared_ptr<receiver::memory_log_file_t> receiver_;
    std::shared_ptr<receiver::log_file_t> previous_;
};

}  // namespace logging
