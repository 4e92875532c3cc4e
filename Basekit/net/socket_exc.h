#pragma once
// The two failures of the connection layer: a peer that closed the
// connection, and a socket wait that timed out.
#include <exception>
#include <string>

#include "Basekit/runtime/runtime_exc.h"

namespace exc {

// "TCP stream was closed": the peer closed the connection, or a connection's
// thread was told to stop. Not a member of the exc_base_t family; callers
// catch it by its type.
class CCloseTCPConnection : public std::exception {
public:
    CCloseTCPConnection() : text_("TCP stream was closed") {}
    explicit CCloseTCPConnection(std::string text) : text_(std::move(text)) {}
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};

// A socket wait that timed out: a "%1" pattern and its argument, code 0.
class socket_timeout_exc_t : public runtime_exc_t {
public:
    socket_timeout_exc_t(const std::string& pattern, const std::string& argument) : runtime_exc_t(pattern, argument) {}
    socket_timeout_exc_t(const socket_timeout_exc_t&) = default;

    boost::shared_ptr<exc_base_t> clone() const override;
    [[noreturn]] void rethrow() const override;
};

}  // namespace exc
