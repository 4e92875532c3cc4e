#pragma once
// The dispatcher of one command session: reads a command, executes it, writes
// its result, and starts over until the peer finishes the session, the
// application shuts down or an exchange fails. Commands of class "!" are its
// own ("Handshake" negotiates the features, "FinishSession" ends the session);
// every other class names a registered command set.
//
//   qcp::CQCPDispatcher dispatcher(filter);
//   dispatcher.RegisterCommandSet(transport);
//   dispatcher.Run(stream);          // on the session's thread; throws when an exchange fails
//
// Everything runs on the thread that calls Run; only the completion object of
// the dispatching is touched by the thread that signals the shutdown.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "Basekit/logging/exc_filter.h"
#include "Basekit/synch/completion.h"
#include "KorvoViDuzavivededSvc/CommandServer/Protocol/qcp_command_set.h"

namespace qcp {

class CQCPDispatcher {
public:
    // The monotonic time that command durations are measured with.
    using clock_t = std::function<std::chrono::nanoseconds()>;

    explicit CQCPDispatcher(std::shared_ptr<exc::exc_filter_t> filter, clock_t clock = clock_t());
    // Fails a dispatching completion still open with "QcpDispatcher destructor
    // called with active session.".
    ~CQCPDispatcher();
    CQCPDispatcher(const CQCPDispatcher&) = delete;
    CQCPDispatcher& operator=(const CQCPDispatcher&) = delete;

    // Under the set's class name; a later set of the same name replaces the earlier.
    void RegisterCommandSet(const command_set_ptr& set);
    // Serves the stream until "FinishSession" or the application's shutdown, then
    // logs "Session dispatching has ended." and returns. A failed read (entry
    // "Failed to read QCP command from the stream") or write ends it with the
    // exception, which gets the trace entry "Error during session dispatching".
    void Run(const stream_ptr& stream);

    // The features the next exchange will use.
    const feature_set_ptr& GetActiveFeatures() const { return active_; }

private:
    void Exchange(CQCPStream& stream);
    result_ptr Execute(const command_ptr& command);
    args_ptr ExecuteProtocol(const CQCPCommand& command);
    args_ptr Handshake(const CQCPCommand& command);
    args_ptr FinishSession();
    // The filtered full text of the exception as a failed result.
    result_ptr ErrorResult(const std::exception& e) const;

    feature_set_ptr active_;
    std::map<std::string, command_set_ptr> sets_;
    std::shared_ptr<synch::completion_port_t> completion_;
    std::shared_ptr<exc::exc_filter_t> filter_;
    clock_t clock_;
};

}  // namespace qcp
