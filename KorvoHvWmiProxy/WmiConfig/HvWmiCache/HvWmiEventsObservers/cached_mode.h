#pragma once
// The start of cached mode and its end. Prepare, at the command table's
// set-up: the mode's own cached builder (with its cache) and VM list, which
// its observers keep and the program hands to the cached commands. Listen,
// once the cached server exists: starts the supervisor thread, which makes the
// events listener with the configuration observer, the VM-list observer and
// the settings observer, in that order, then refreshes the VM list, empties
// the cache and collects every machine into it again.
//
// A cached answer is served only while the cache is known to follow the host:
// from the moment a subscription ends (WMI restarted or went away) or a
// refresh of the VM list fails, the cached "HviListVms" answers "The VM list
// is not available." and the cached configuration "The cached configuration
// is not available.", until the supervisor has made everything again (on new
// connections) and refilled the list and the cache. A start that fails is
// tried again after a wait that begins at the listener's retry interval and
// doubles after each failure up to the longest retry; a failure is logged
// when the wait grows, not at every attempt.
//
//   auto cached = wmiproxy::CCachedMode::Prepare();
//   sources->cachedConfig = [b = cached->Builder()](auto& wmi, auto& id, auto& ex) { return b->Build(wmi, id, ex); };
//   sources->vmList = cached->VmListReader();
//   ... the cached server ...
//   cached->Listen({});
//   ...
//   cached.reset();   // stops and joins the supervisor, and with it everything it made
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "Basekit/win/wmi/wmi_client.h"
#include "KorvoHvWmiProxy/WmiConfig/Builder/hv_wmi_config_builder.h"
#include "KorvoHvWmiProxy/WmiConfig/HvWmiCache/HvWmiEventsObservers/wmi_config_observer.h"
#include "KorvoHvWmiProxy/WmiConfig/HvWmiCache/hv_wmi_events_listener.h"
#include "KorvoHvWmiProxy/WmiConfig/HvWmiCache/vm_list_info.h"
#include "KorvoHvWmiProxy/hyperv/vm_list_record.h"

namespace wmiproxy {

struct SCachedModeSettings {
    CHvWmiEventsListener::Settings listener;
    CWmiConfigObserver::Settings updater;
    // The longest wait between two starts; the first is listener.retryInterval.
    std::chrono::milliseconds longestRetry{240000};
};

class CCachedMode {
public:
    static std::unique_ptr<CCachedMode> Prepare();
    // Starts the supervisor (see above). Call it once.
    void Listen(const SCachedModeSettings& settings);
    // Stops and joins the supervisor, which releases the listener (and with
    // it the observers and their threads); the cached answers are then
    // unavailable.
    ~CCachedMode();
    CCachedMode(const CCachedMode&) = delete;
    CCachedMode& operator=(const CCachedMode&) = delete;

    // The builder of the cached configuration, whose cache the observers keep.
    const std::shared_ptr<CCachedConfigBuilder>& Builder() const noexcept { return state_->builder; }
    // Whether the cache is known to follow the host now.
    bool Follows() const noexcept { return state_->Follows(); }
    // The machine list of the cached "HviListVms": while the cache does not
    // follow the host (before Listen, after a loss, after the end) "The VM
    // list is not available.".
    std::vector<methods::SVmListRecord> ReadVmList() const { return state_->ReadVmList(); }
    // ReadVmList as the program's command sources take it; it may outlive the
    // mode (then the list is not available).
    std::function<std::vector<methods::SVmListRecord>()> VmListReader() const;

private:
    // What the answers read, shared with the readers handed out.
    struct SState {
        std::shared_ptr<CCachedConfigBuilder> builder = std::make_shared<CCachedConfigBuilder>();
        std::shared_ptr<CVMListInfo> list = std::make_shared<CVMListInfo>();
        // The subscriptions are up and the list and the cache were filled after them.
        std::atomic<bool> subscribed{false};
        // The last refresh of the VM list failed.
        std::atomic<bool> listFailed{false};

        bool Follows() const noexcept { return subscribed.load() && !listFailed.load(); }
        std::vector<methods::SVmListRecord> ReadVmList() const;
        void CloseAnswers() noexcept;
    };

    CCachedMode() = default;

    void Supervise();
    // The listener and its three observers; the ended hook names the generation.
    boost::shared_ptr<CHvWmiEventsListener> Start(std::uint64_t generation);
    // The VM list refreshed and the cache emptied, then the answers opened
    // unless the generation was lost meanwhile.
    void Refill(const impl::wmi::wmi_invoker_ptr& wmi);
    // Every machine into the cache; ends early at a stop or a loss.
    void FillMachines(const impl::wmi::wmi_invoker_ptr& wmi);
    // The cache of the generation no longer follows the host: the answers
    // close at once and the supervisor starts again.
    void Lost(std::uint64_t generation, const std::string& why);
    // Waits until the stop, a loss or the time; true when stopped.
    bool WaitStopOrLost(std::chrono::milliseconds wait, bool untilLost);

    SCachedModeSettings settings_;
    const std::shared_ptr<SState> state_ = std::make_shared<SState>();
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::condition_variable wake_;
    std::uint64_t generation_ = 0;
    bool lost_ = false;
    std::string lostWhy_;
    std::thread supervisor_;
};

}  // namespace wmiproxy
