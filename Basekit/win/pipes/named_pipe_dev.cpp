#include "Basekit/win/pipes/named_pipe_dev.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <boost/thread/locks.hpp>

#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/format.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/threads/thread.h"

namespace win::pipes {

const std::string& ClientToServerSuffix() {
    static const std::string suffix = "_client_to_server";
    return suffix;
}

const std::string& ServerToClientSuffix() {
    static const std::string suffix = "_server_to_client";
    return suffix;
}

// ---- one direction ----

CNamedPipeConnection::CNamedPipeConnection(std::int32_t direction, const std::string& path,
                                           const SPipeConnectionTimes& times)
    : direction_(direction), path_(path), times_(times), stop_(std::make_shared<win::win_manual_reset_event_t>(false)) {
    auto& log = logging::default_section();
    try {
        log.info(util::Format("Creating named pipe connection: [%1]", path_));
        handler_ = CPipeHandler::Create(util::Utf8ToWideStrict(path_, path_));
        log.info(util::Format("Waiting for a client at [%1]", path_));
        handler_->WaitForClient(stop_, times_.clientWaitMs);
        log.info(util::Format("Established named pipe connection: [%1]", path_));
    } catch (const std::exception& e) {
        handler_.reset();
        exc::rethrow_with_trace("Failed to create named pipe [%1]", path_, e);
    }
}

CNamedPipeConnection::~CNamedPipeConnection() {
    try {
        Close();
    } catch (const std::exception& e) {
        logging::default_section().warning("Failed to close named pipe stream", e);
    }
}

std::size_t CNamedPipeConnection::Read(void* buffer, std::size_t n) {
    try {
        boost::shared_lock<boost::shared_mutex> hold(lock_);
        if (!handler_) return 0;
        if (direction_ != kReadSide) throw exc::runtime_exc_t("Pipe stream is not open for reading");
        return handler_->Read(buffer, n, stop_) ? n : 0;
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to read data from pipe [%1]", path_, e);
    }
}

std::size_t CNamedPipeConnection::Write(const void* data, std::size_t n) {
    try {
        boost::shared_lock<boost::shared_mutex> hold(lock_);
        if (!handler_) return 0;
        if (direction_ != kWriteSide) throw exc::runtime_exc_t("Pipe stream is not open for writing");
        return handler_->Write(data, n, stop_) ? n : 0;
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to write data to pipe [%1]", path_, e);
    }
}

void CNamedPipeConnection::Close() {
    // First the stop event: a transfer in progress ends and lets go of its shared hold.
    stop_->set();
    boost::unique_lock<boost::shared_mutex> hold(lock_);
    if (!handler_) return;
    FlushWithDeadline();
    handler_->Disconnect();
    handler_.reset();
}

void CNamedPipeConnection::FlushWithDeadline() noexcept {
    try {
        if (!handler_) return;
        struct Shared {
            std::mutex mutex;
            std::condition_variable cv;
            bool flushed = false;
            std::uint32_t deadlineMs = 0;
            std::shared_ptr<CPipeHandler> handler;
        };
        auto shared = std::make_shared<Shared>();
        shared->deadlineMs = times_.flushDeadlineMs;
        shared->handler = handler_;

        // The watchdog cancels the flush when the client does not read what is left in time.
        synch::thread_t watchdog(
            [shared](void*) {
                try {
                    std::unique_lock<std::mutex> lk(shared->mutex);
                    auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(shared->deadlineMs);
                    while (!shared->flushed)
                        if (shared->cv.wait_until(lk, limit) == std::cv_status::timeout) break;
                    if (shared->flushed) return;
                    lk.unlock();
                    auto& log = logging::default_section();
                    log.warning("Pipe buffers have not been correctly flushed. Some data might be dropped.");
                    shared->handler->CancelIo();
                    log.info("Pipe I/O operations have been successfully cancelled");
                } catch (...) {
                }
            },
            nullptr, "pipe flush deadline");

        // The watchdog is woken however the flush ends, so that it does not wait out its deadline.
        struct Wake {
            Shared& s;
            ~Wake() {
                {
                    std::lock_guard<std::mutex> g(s.mutex);
                    s.flushed = true;
                }
                s.cv.notify_one();
            }
        };
        {
            Wake wake{*shared};
            handler_->Flush();
        }
        // A watchdog still running at its deadline logs and cancels on its own; its destructor waits for it.
        static_cast<void>(watchdog.timed_join(shared->deadlineMs));
    } catch (const std::exception& e) {
        logging::default_section().error("Failed to flush pipe buffers", e);
    }
}

// ---- the device ----

CNamedPipeDev::CNamedPipeDev(const std::string& basePath, const SPipeConnectionTimes& times) {
    read_ = std::make_unique<CNamedPipeConnection>(CNamedPipeConnection::kReadSide, basePath + ClientToServerSuffix(),
                                                   times);
    write_ = std::make_unique<CNamedPipeConnection>(CNamedPipeConnection::kWriteSide, basePath + ServerToClientSuffix(),
                                                    times);
}

CNamedPipeDev::~CNamedPipeDev() {
    try {
        read_->Close();
        write_->Close();
    } catch (const std::exception& e) {
        logging::default_section().warning("Failed to close named pipe device", e);
    }
    write_.reset();
    read_.reset();
}

std::size_t CNamedPipeDev::Read(void* buffer, std::size_t n) { return read_->Read(buffer, n); }

std::size_t CNamedPipeDev::Write(const void* data, std::size_t n) { return write_->Write(data, n); }

void CNamedPipeDev::close() {
    read_->Close();
    write_->Close();
}

}  // namespace win::pipes
