#pragma once
// Keeps the object cache it is given (the cached mode's) in step with the host's machines: creations, deletions and
// useful modifications of Msvm_ComputerSystem collect, drop or refresh a machine's objects, and the cache updater
// thread drops the machines that no longer exist every clean-up period.
//
//   auto observer = boost::make_shared<wmiproxy::CWmiConfigObserver>(cache);
//   listener->AddObserver(observer);
//
// A failed clean-up is logged and tried again the next period. When the
// updater cannot start (COM, no cache) it ends, and every later GetQuery and
// HandleEvents throws the error that ended it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "Basekit/win/wmi/wmi_client.h"
#include "KorvoHvWmiProxy/WmiConfig/HvWmiCache/hv_wmi_object_cache.h"
#include "KorvoHvWmiProxy/WmiConfig/HvWmiCache/hv_wmi_events_listener.h"

namespace wmiproxy {

class CWmiConfigObserver : public IWmiEventsObserver {
public:
    struct Settings {
        // How long after the last clean-up (strictly more) the next one runs.
        std::chrono::milliseconds cleanupPeriod{60000};
        // How often the updater thread looks at the clock.
        std::chrono::milliseconds poll{5};
    };

    // A null cache: the updater cannot start (see above).
    explicit CWmiConfigObserver(boost::shared_ptr<CHvWmiObjectCache> cache);
    CWmiConfigObserver(boost::shared_ptr<CHvWmiObjectCache> cache, const Settings& settings);
    // Stops and joins the updater thread; it stops at once unless a clean-up
    // is in progress, which is finished first.
    ~CWmiConfigObserver() override;
    CWmiConfigObserver(const CWmiConfigObserver&) = delete;
    CWmiConfigObserver& operator=(const CWmiConfigObserver&) = delete;

    std::string GetQuery() const override;
    void HandleEvents(const std::vector<SWmiEventData>& events) override;

    // The batch without unknown events and useless modifications, the last
    // of equal events only, and no creation that a later event of the same
    // instance follows.
    static std::vector<SWmiEventData> OptimizeEvents(const std::vector<SWmiEventData>& events);

    void AddObject(const impl::wmi::managment_object_ptr& target);
    void DeleteObject(const impl::wmi::managment_object_ptr& target);
    void ChangeProperty(const impl::wmi::managment_object_ptr& target, const impl::wmi::managment_object_ptr& previous);

    // The change report of a modification, as lines, and its writing to the
    // standard output.
    static std::vector<std::string> ChangeLines(const impl::wmi::managment_object_ptr& target,
                                                const impl::wmi::managment_object_ptr& previous);
    static void PrintChanges(const impl::wmi::managment_object_ptr& target,
                             const impl::wmi::managment_object_ptr& previous);

    // Drops every cached machine whose "Name" the host no longer has.
    void CheckAndCleanCache();

    // Test seam: runs instead of each handler's cache work, with the
    // handler's name ("AddObject", "DeleteObject", "ChangeProperty") and the
    // target; null restores the handlers.
    using handler_probe_t = std::function<void(const char* handler, const impl::wmi::managment_object_ptr& target)>;
    void SetHandlerProbe(handler_probe_t probe) { probe_ = std::move(probe); }

private:
    void ThrowIfFailed() const;
    // The cache; "cache not created" without one.
    const boost::shared_ptr<CHvWmiObjectCache>& Cache() const;
    void WmiCacheUpdaterThread();
    void UpdaterBody();

    Settings settings_;
    boost::shared_ptr<CHvWmiObjectCache> cache_;
    impl::wmi::wmi_invoker_ptr wmi_;
    std::atomic<bool> failed_{false};
    mutable std::mutex failureLock_;
    std::exception_ptr failure_;
    std::atomic<bool> stop_{false};
    std::mutex wakeLock_;
    std::condition_variable wake_;
    std::thread updater_;
    handler_probe_t probe_;
};

}  // namespace wmiproxy
