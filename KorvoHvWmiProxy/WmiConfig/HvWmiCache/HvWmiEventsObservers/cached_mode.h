#pragma once
// The start of cached mode and its end. Prepare, at the command table's
// set-up: the cache's set-up (SHvWmiConfigBuilder::StaticConstructor), the
// cached VM list handed to the commands, and the initial fill thread, which
// refreshes the VM list and collects every machine into the cache. Listen,
// once the cached server exists: the events listener with the configuration
// observer, the VM-list observer and the settings observer, in that order; a
// subscription that WMI
// renewed fills the cache again, for the events of the gap are lost.
//
//   auto cached = wmiproxy::CCachedMode::Prepare();
//   ... the cached server ...
//   cached->Listen({});
//   ...
//   cached.reset();   // joins the dispatch, updater and fill threads
#include <atomic>
#include <memory>
#include <thread>

#include <boost/shared_ptr.hpp>

#include "KorvoHvWmiProxy/WmiConfig/HvWmiCache/HvWmiEventsObservers/wmi_config_observer.h"
#include "KorvoHvWmiProxy/WmiConfig/HvWmiCache/hv_wmi_events_listener.h"

namespace wmiproxy {

struct SCachedModeSettings {
    CHvWmiEventsListener::Settings listener;
    CWmiConfigObserver::Settings updater;
};

class CCachedMode {
public:
    static std::unique_ptr<CCachedMode> Prepare();
    // Creates the listener and registers both observers, then hands the VM
    // list to the cached "HviListVms"; their errors propagate, and the cached
    // list then stays unavailable.
    void Listen(const SCachedModeSettings& settings);
    // Releases the listener (and with it the observers and their threads),
    // then stops and joins the fill thread.
    ~CCachedMode();
    CCachedMode(const CCachedMode&) = delete;
    CCachedMode& operator=(const CCachedMode&) = delete;

    // The VM list, then every machine into the cache, one after the other;
    // ends early when the stop flag is set. Errors are logged.
    static void InitialFill(const std::atomic<bool>& stop);

private:
    CCachedMode() = default;

    std::atomic<bool> stop_{false};
    std::thread fill_;
    boost::shared_ptr<CHvWmiEventsListener> listener_;
};

}  // namespace wmiproxy
