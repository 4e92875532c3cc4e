/*
 * Subscribes one completion to both the server's stop event and the application's shutdown event,
 * so CheckState() has a single place to look for a failure.
 */
#include "Basekit/net/throttle/reconnect_state.h"

#include "Basekit/runtime/rethrow.h"

namespace io {

CNetworkReconnectGlobalState::CNetworkReconnectGlobalState()
    : stop_(std::make_shared<synch::CStopEvt>("Network reconnection is disabled.")),
      state_(std::make_shared<synch::completion_port_t>()),
      appShutdown_(synch::GetAppShutdownEvent()) {
    subscription_ = std::make_unique<synch::CStopEvtSubscription>(state_, stop_);
    appShutdown_->Subscribe(state_);
}

CNetworkReconnectGlobalState::~CNetworkReconnectGlobalState() {
    // The shutdown event is process-wide, so this state has to withdraw its subscription when it
    // goes.
    appShutdown_->Unsubscribe(state_.get());
    subscription_.reset();
}

void CNetworkReconnectGlobalState::CheckState() {
    try {
        state_->RethrowIfFailed();
    } catch (const std::exception& e) {
        exc::rethrow_with_message("Global network reconnection state is set to failed.", e);
    }
}

}  // namespace io
