#pragma once
// A fixed time stamp and thread identifier for every formatted line, so that
// tests can compare log lines exactly.
#include <windows.h>

#include "Basekit/logging/line_format.h"

namespace logging::format {

class fixed_stamp_source_t : public stamp_source_t {
public:
    explicit fixed_stamp_source_t(SYSTEMTIME time, DWORD threadId) : time_(time), threadId_(threadId) {}
    void local_time(SYSTEMTIME& out) const override { out = time_; }
    DWORD thread_id() const override { return threadId_; }

private:
    SYSTEMTIME time_;
    DWORD threadId_;
};

// Installs a fixed source for the life of the scope and restores the previous one.
class scoped_stamp_t {
public:
    scoped_stamp_t(SYSTEMTIME time, DWORD threadId) : source_(time, threadId), previous_(set_stamp_source(&source_)) {}
    ~scoped_stamp_t() { set_stamp_source(previous_); }
    scoped_stamp_t(const scoped_stamp_t&) = delete;
    scoped_stamp_t& operator=(const scoped_stamp_t&) = delete;

private:
    fixed_stamp_source_t source_;
    const stamp_source_t* previous_;
};

}  // namespace logging::format
