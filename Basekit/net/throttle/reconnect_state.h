#pragma once
// The server-wide verdict on whether broken connections may still be
// reattached. It fails once, for good, when the server stops its stop event
// ("Network reconnection is disabled.") or when the application shuts down
// ("Application is shutting down.").
#include <memory>

#include "Basekit/synch/completion.h"
#include "Basekit/synch/stop_event.h"

namespace io {

class CNetworkReconnectGlobalState {
public:
    CNetworkReconnectGlobalState();
    ~CNetworkReconnectGlobalState();
    CNetworkReconnectGlobalState(const CNetworkReconnectGlobalState&) = delete;
    CNetworkReconnectGlobalState& operator=(const CNetworkReconnectGlobalState&) = delete;

    // Rethrows the failure with "Global network reconnection state is set to
    // failed." added; returns while reattaching is allowed.
    void CheckState();
    // Stopping it (the server's stop) disables reconnection; its stopped flag
    // is what the reconnect engine tests.
    const std::shared_ptr<synch::CStopEvt>& GetStopEvent() const { return stop_; }

private:
    std::shared_ptr<synch::CStopEvt> stop_;
    std::shared_ptr<synch::completion_port_t> state_;
    std::unique_ptr<synch::CStopEvtSubscription> subscription_;
    std::shared_ptr<synch::CStopEvt> appShutdown_;
};

}  // namespace io
