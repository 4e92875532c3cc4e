/*
 * Keeps a cache and a VM list in step with the host from one supervisor thread, which builds a
 * listener, refills both and then sleeps until a stop or a loss sends it on. Readers hold the
 * shared state rather than the mode, and its flags decide whether they get an answer or an error.
 * The loss flag, the generation number and the opening of the answers all change under lock_, so a
 * late Refill cannot reopen what Lost has just closed.
 */
#include "KorvoHvWmiProxy/WmiConfig/HvWmiCache/HvWmiEventsObservers/cached_mode.h"

#include <objbase.h>

#include <algorithm>

#include <boost/make_shared.hpp>

#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/win/wmi/wmi_invoker.h"
#include "KorvoHvWmiProxy/WmiConfig/HvWmiCache/HvWmiEventsObservers/wmi_list_vms_observer.h"
#include "KorvoHvWmiProxy/WmiConfig/HvWmiCache/HvWmiEventsObservers/wmi_settings_observer.h"
#include "KorvoHvWmiProxy/WmiConfig/HvWmiCache/hv_wmi_cache_helper.h"
#include "KorvoHvWmiProxy/common/proxy_log.h"
#include "KorvoHvWmiProxy/tarn/tarn_exception.h"

namespace wmiproxy {

namespace {

constexpr char16_t kNamespace[] = u"root\\virtualization\\v2";

std::string Ms(std::chrono::milliseconds wait) { return std::to_string(wait.count()) + " ms"; }

}  // namespace

std::unique_ptr<CCachedMode> CCachedMode::Prepare() {
    std::unique_ptr<CCachedMode> mode(new CCachedMode());
    // The subscribed flag starts false by itself; this call also tells the new builder that
    // nothing is followed yet.
    mode->state_->CloseAnswers();
    return mode;
}

std::vector<methods::SVmListRecord> CCachedMode::SState::ReadVmList() const {
    if (!Follows()) TARN_THROW("The VM list is not available.");
    return list->Get();
}

void CCachedMode::SState::CloseAnswers() noexcept {
    subscribed.store(false);
    builder->SetFollowsHost(false);
}

std::function<std::vector<methods::SVmListRecord>()> CCachedMode::VmListReader() const {
    // Captures the state and not this, so the function stays callable after the mode is destroyed
    // and then throws.
    return [state = state_] { return state->ReadVmList(); };
}

void CCachedMode::Listen(const SCachedModeSettings& settings) {
    settings_ = settings;
    supervisor_ = std::thread([this] { Supervise(); });
}

CCachedMode::~CCachedMode() {
    {
        // Although stop_ is atomic it is set under the lock: otherwise the supervisor could test
        // it, miss the notify and sleep on for up to 24 hours.
        std::lock_guard<std::mutex> guard(lock_);
        stop_.store(true);
    }
    wake_.notify_all();
    if (supervisor_.joinable()) supervisor_.join();
    state_->CloseAnswers();
}

boost::shared_ptr<CHvWmiEventsListener> CCachedMode::Start(std::uint64_t generation) {
    const auto listener = CHvWmiEventsListener::Create(settings_.listener);
    // The number travels with the hook, so a late call from an earlier listener is recognised in
    // Lost and ignored.
    listener->SetEndedHook([this, generation] { Lost(generation, "an event subscription ended"); });
    const auto& cache = state_->builder->Cache();
    const auto config = boost::make_shared<CWmiConfigObserver>(cache, settings_.updater);
    const auto list = boost::make_shared<CWmiListVmsObserver>(state_->list);
    // A call with true clears the flag, which reopens the list without a new generation.
    list->SetFollowHook([state = state_](bool follows) { state->listFailed.store(!follows); });
    listener->AddObserver(config);
    listener->AddObserver(list);
    listener->AddObserver(boost::make_shared<CWmiSettingsObserver>(cache));
    return listener;
}

// Must run after Start: a change made during the refresh then arrives as an event instead of
// falling into a gap.
void CCachedMode::Refill(const impl::wmi::wmi_invoker_ptr& wmi) {
    // Whatever was cached may be older than the subscriptions: the list is
    // read again and the machines are collected again, on demand or by the fill.
    state_->listFailed.store(false);
    state_->list->Update(wmi);
    state_->builder->Cache()->Clear();
    // Under the lock that a loss takes: a subscription that ended meanwhile keeps the answers closed.
    std::lock_guard<std::mutex> guard(lock_);
    if (lost_) return;
    state_->subscribed.store(true);
    state_->builder->SetFollowsHost(true);
}

void CCachedMode::FillMachines(const impl::wmi::wmi_invoker_ptr& wmi) {
    const auto cache = state_->builder->Cache();
    for (const std::u16string& id : SHvWmiCacheHelper::GetVmIdList(wmi)) {
        {
            // Taken anew for each machine and released before the WMI calls, so a stop or a loss
            // never waits for a whole collection.
            std::lock_guard<std::mutex> guard(lock_);
            if (stop_.load() || lost_) return;
        }
        if (auto vm = SHvWmiCacheHelper::FindVmObject(id, wmi)) cache->UpdateVmObject(vm, wmi, {});
    }
}

void CCachedMode::Lost(std::uint64_t generation, const std::string& why) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Several subscriptions may end together; the first one sets the reason and the rest
        // return here.
        if (generation != generation_ || lost_) return;
        lost_ = true;
        lostWhy_ = why;
        state_->CloseAnswers();
    }
    wake_.notify_all();
}

bool CCachedMode::WaitStopOrLost(std::chrono::milliseconds wait, bool untilLost) {
    std::unique_lock<std::mutex> lock(lock_);
    // The back-off passes false because lost_ stays set until the next round and would end that
    // wait at once.
    wake_.wait_for(lock, wait, [&] { return stop_.load() || (untilLost && lost_); });
    return stop_.load();
}

void CCachedMode::Supervise() {
    const HRESULT entered = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(entered)) {
        hwp_section().error(exc::com_exc_t(entered, "Cannot initialize COM runtime"));
        return;
    }
    // At least 1 ms, since doubling zero would never lengthen the wait.
    const std::chrono::milliseconds first = std::max(settings_.listener.retryInterval, std::chrono::milliseconds(1));
    std::chrono::milliseconds wait = first;
    std::chrono::milliseconds logged{0};
    bool failing = false;
    while (!stop_.load()) {
        std::uint64_t generation = 0;
        {
            std::lock_guard<std::mutex> guard(lock_);
            lost_ = false;
            generation = ++generation_;
        }
        boost::shared_ptr<CHvWmiEventsListener> listener;
        try {
            listener = Start(generation);
            const auto wmi = impl::wmi::CWmiInvoker::Connect(kNamespace, hwp_section());
            Refill(wmi);
            if (failing) hwp_section().info("[WmiCache] The cache follows the host again.");
            failing = false;
            wait = first;
            logged = std::chrono::milliseconds(0);
            FillMachines(wmi);
            // A day at a time: only a stop or a loss ends this wait.
            while (!WaitStopOrLost(std::chrono::hours(24), true)) {
                std::lock_guard<std::mutex> guard(lock_);
                if (lost_) break;
            }
            std::lock_guard<std::mutex> guard(lock_);
            if (lost_)
                hwp_section().warning("[WmiCache] The cache no longer follows the host (" + lostWhy_ +
                                      "); it is made again in " + Ms(wait) + ".");
        } catch (const std::exception& e) {
            state_->CloseAnswers();
            // The first failure keeps the starting wait and later ones double it: with 20 ms and a
            // longest retry of 80 ms the waits are 20, 40, 80, 80. The inner max keeps a longest
            // retry below the first wait from shortening it.
            if (failing) wait = std::min(wait * 2, std::max(settings_.longestRetry, first));
            failing = true;
            if (wait > logged)
                hwp_section().error(
                    "[WmiCache] The cache cannot follow the host; it is tried again in " + Ms(wait) + ".", e);
            logged = wait;
        }
        state_->CloseAnswers();
        // Released before the back-off, so the old listener is gone while waiting and before COM
        // is left below.
        listener.reset();
        if (WaitStopOrLost(wait, false)) break;
    }
    CoUninitialize();
}

}  // namespace wmiproxy
