/*
 * Keeps an object cache of Hyper-V computer systems in step with WMI along two paths that share
 * cache_. HandleEvents thins out a batch of events, then adds, refreshes or removes the cached
 * object for those that remain. Meanwhile a thread started by the constructor periodically removes
 * cached machines that WMI no longer lists. A std::exception that ends this thread is stored, and
 * later GetQuery and HandleEvents calls rethrow it.
 */
#include "KorvoHvWmiProxy/WmiConfig/HvWmiCache/HvWmiEventsObservers/wmi_config_observer.h"

#include <objbase.h>

#include <algorithm>
#include <iomanip>
#include <sstream>

#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/win/wmi/wmi_invoker.h"
#include "Basekit/win/wmi/wmi_object.h"
#include "KorvoHvWmiProxy/WmiConfig/HvWmiCache/hv_wmi_cache_helper.h"
#include "KorvoHvWmiProxy/common/console_lines.h"
#include "KorvoHvWmiProxy/common/proxy_log.h"
#include "KorvoHvWmiProxy/tarn/tarn_exception.h"

namespace wmiproxy {

namespace {

constexpr char16_t kNamespace[] = u"root\\virtualization\\v2";

// Short text is padded with trailing spaces and longer text is not cut. The width counts UTF-8
// bytes, so a two-byte letter gets 28 spaces, not 29.
std::string Left30(const std::u16string& text) {
    std::ostringstream out;
    out << std::left << std::setw(30) << util::WideToUtf8(text);
    return out.str();
}

// The first value of a property's texts (after its kind).
const std::u16string* FirstValue(const impl::wmi::property_values_t& texts) {
    return texts.size() >= 2 ? &texts[1] : nullptr;
}

}  // namespace

CWmiConfigObserver::CWmiConfigObserver(boost::shared_ptr<CHvWmiObjectCache> cache)
    : CWmiConfigObserver(std::move(cache), Settings{}) {}

CWmiConfigObserver::CWmiConfigObserver(boost::shared_ptr<CHvWmiObjectCache> cache, const Settings& settings)
    : settings_(settings), cache_(std::move(cache)), wmi_(impl::wmi::CWmiInvoker::Connect(kNamespace, hwp_section())) {
    // Started last, because the thread uses settings_ and cache_ at once. If Connect throws in the
    // initializer list, no thread exists yet.
    updater_ = std::thread([this] { WmiCacheUpdaterThread(); });
}

CWmiConfigObserver::~CWmiConfigObserver() {
    {
        // Setting the flag under wakeLock_ keeps it from falling between the updater's check of
        // stop_ and its wait, where the notification would be lost and the join would last until
        // the poll ran out.
        std::lock_guard<std::mutex> guard(wakeLock_);
        stop_.store(true);
    }
    wake_.notify_all();
    // The updater holds no reference to the observer, so this never runs on it.
    if (updater_.joinable()) updater_.join();
}

// With the single class listed, the condition reads WHERE (TargetInstance ISA
// 'Msvm_ComputerSystem'). The event class is the base of the creation, deletion and modification
// events, so one query covers all three, and WITHIN 15 sets a polling interval of 15 seconds.
std::string CWmiConfigObserver::GetQuery() const {
    ThrowIfFailed();
    static const std::vector<std::u16string> classes{u"Msvm_ComputerSystem"};
    std::u16string query = u"SELECT * FROM __InstanceOperationEvent WITHIN 15 WHERE";
    for (std::size_t i = 0; i < classes.size(); ++i) {
        if (i != 0) query += u" OR";
        query += u" (TargetInstance ISA '" + classes[i] + u"')";
    }
    return util::WideToUtf8(query);
}

void CWmiConfigObserver::ThrowIfFailed() const {
    if (!failed_.load()) return;
    std::exception_ptr failure;
    {
        // Only the pointer is copied under the lock; the rethrow happens after its release.
        std::lock_guard<std::mutex> guard(failureLock_);
        failure = failure_;
    }
    // The stored error itself, unchanged, to every caller.
    std::rethrow_exception(failure);
}

// Thins a batch in three passes: filter, drop repeats, drop outdated creations. For a creation of
// A followed by two equal modifications of A, the second pass keeps the creation and the last
// modification, and the third drops the creation because a later event has its path.
std::vector<SWmiEventData> CWmiConfigObserver::OptimizeEvents(const std::vector<SWmiEventData>& events) {
    try {
        std::vector<SWmiEventData> kept;
        for (const SWmiEventData& e : events)
            if (e.IsKnownType() && !IsUselessEvent(e)) kept.push_back(e);
        // Of equal events the last one, in the order of the last occurrences.
        std::vector<SWmiEventData> last;
        for (std::size_t i = 0; i < kept.size(); ++i) {
            bool later = false;
            for (std::size_t j = i + 1; j < kept.size() && !later; ++j) later = IsEventsEqual(kept[i], kept[j]);
            if (!later) last.push_back(kept[i]);
        }
        std::vector<SWmiEventData> result;
        for (std::size_t i = 0; i < last.size(); ++i) {
            // Only creations are dropped here. A deletion followed by a creation of the same path
            // keeps both, in that order, so the old object goes before the new one is added.
            if (last[i].type == EventType::InstanceCreation) {
                bool later = false;
                for (std::size_t j = i + 1; j < last.size() && !later; ++j) later = IsEventsPathEqual(last[i], last[j]);
                if (later) continue;
            }
            result.push_back(last[i]);
        }
        return result;
    } catch (...) {
        TARN_RETHROW();
    }
}

void CWmiConfigObserver::HandleEvents(const std::vector<SWmiEventData>& events) {
    ThrowIfFailed();
    for (const SWmiEventData& e : OptimizeEvents(events)) {
        const char* failure = e.type == EventType::InstanceCreation   ? "Error while adding object "
                              : e.type == EventType::InstanceDeletion ? "Error while deleting object "
                                                                      : "Error while modifying object ";
        // Declared outside the try so that the handler can name the object. It stays null if
        // TargetInstance cannot be read, and the path in the message is then empty.
        impl::wmi::managment_object_ptr target;
        try {
            target = e.object->GetObject(u"TargetInstance");
            if (e.type == EventType::InstanceCreation)
                AddObject(target);
            else if (e.type == EventType::InstanceDeletion)
                DeleteObject(target);
            else
                ChangeProperty(target, e.object->GetObject(u"PreviousInstance"));
        } catch (const std::exception& error) {
            std::string path;
            // Reading the path can fail too. Such an error is swallowed so that the original one
            // is still logged and the loop goes on to the next event.
            try {
                if (target) path = util::WideToUtf8(target->GetString(u"__PATH"));
            } catch (const std::exception&) {
            }
            hwp_section().error(failure + path + "\r\n" + error.what());
        }
    }
}

void CWmiConfigObserver::AddObject(const impl::wmi::managment_object_ptr& target) {
    try {
        if (!SHvWmiCacheHelper::IsMsvmComputerSystem(target)) return;
        const std::u16string key = SHvWmiCacheHelper::NormalizeObjectPathLower(target->GetRelPath());
        logging::trace_t trace(hwp_section(), "[WMIEvent] Adding object " + util::WideToUtf8(key));
        const auto& cache = Cache();
        // A set probe_ takes the place of the cache update. Cache() has already run by then, so a
        // missing cache throws in either case.
        if (probe_)
            probe_("AddObject", target);
        else
            cache->UpdateVmObject(target, wmi_, {});
        trace.ok();
    } catch (...) {
        TARN_RETHROW();
    }
}

void CWmiConfigObserver::DeleteObject(const impl::wmi::managment_object_ptr& target) {
    try {
        if (!SHvWmiCacheHelper::IsMsvmComputerSystem(target)) return;
        const std::u16string key = SHvWmiCacheHelper::NormalizeObjectPathLower(target->GetRelPath());
        logging::trace_t trace(hwp_section(), "[WMIEvent] Deleting object " + util::WideToUtf8(key));
        const auto& cache = Cache();
        if (probe_)
            probe_("DeleteObject", target);
        else if (cache->IsObjectExists(key))
            cache->RemoveAllRelated(key);
        trace.ok();
    } catch (...) {
        TARN_RETHROW();
    }
}

void CWmiConfigObserver::ChangeProperty(const impl::wmi::managment_object_ptr& target,
                                        const impl::wmi::managment_object_ptr& previous) {
    try {
        // Runs before the class and usefulness checks, so changes that never reach the cache are
        // printed as well.
        PrintChanges(target, previous);
        if (!SHvWmiCacheHelper::IsMsvmComputerSystem(target)) return;
        const std::u16string key = SHvWmiCacheHelper::NormalizeObjectPathLower(target->GetRelPath());
        logging::trace_t trace(hwp_section(), "[WMIEvent] Modifying object " + util::WideToUtf8(key));
        const auto& cache = Cache();
        if (!IsUsefulModifyEvent(target, previous)) {
            trace.ok();
            return;
        }
        if (probe_) {
            // The lookup only tells whether the machine still exists; the cache is filled from the
            // event's target. A machine that has gone by now has its entries removed instead.
            probe_("ChangeProperty", target);
        } else if (auto vm = SHvWmiCacheHelper::FindVmObject(target->GetString(u"Name"), wmi_)) {
            cache->UpdateVmObject(target, wmi_, {});
        } else {
            hwp_section().info("[WMIEvent] WMI Object not found: " + util::WideToUtf8(key));
            cache->RemoveAllRelated(key);
        }
        trace.ok();
    } catch (...) {
        TARN_RETHROW();
    }
}

// Compares only properties present in both snapshots. If State goes from 2 to 3, the result is the
// instance line, "State changed", a From line with 2 and a To line with 3. Without differences
// only the instance line remains.
std::vector<std::string> CWmiConfigObserver::ChangeLines(const impl::wmi::managment_object_ptr& target,
                                                         const impl::wmi::managment_object_ptr& previous) {
    try {
        std::vector<std::string> lines{" Instance: " + util::WideToUtf8(target->GetString(u"__CLASS"))};
        const impl::wmi::property_map_t after = target->GetAllProperties(true);
        const impl::wmi::property_map_t before = previous->GetAllProperties(true);
        for (const auto& [name, texts] : after) {
            const auto found = before.find(name);
            if (found == before.end()) continue;
            const std::u16string* to = FirstValue(texts);
            const std::u16string* from = FirstValue(found->second);
            if (!to || !from || *to == *from) continue;
            lines.push_back("  " + util::WideToUtf8(name) + " changed");
            lines.push_back("    From: " + Left30(*from));
            lines.push_back("    To:   " + Left30(*to));
        }
        return lines;
    } catch (...) {
        TARN_RETHROW();
    }
}

void CWmiConfigObserver::PrintChanges(const impl::wmi::managment_object_ptr& target,
                                      const impl::wmi::managment_object_ptr& previous) {
    try {
        WriteConsoleLines(ChangeLines(target, previous));
    } catch (...) {
        TARN_RETHROW();
    }
}

void CWmiConfigObserver::CheckAndCleanCache() {
    try {
        const auto wmi = impl::wmi::CWmiInvoker::Connect(kNamespace, hwp_section());
        // Fetched before anything is removed, so a failed listing throws and leaves the cache as
        // it was. With ids A and B and cached machines A and C, only C is removed.
        const std::vector<std::u16string> ids = SHvWmiCacheHelper::GetVmIdList(wmi);
        const auto& cache = Cache();
        for (const auto& object : cache->SelectObjectByClass(u"msvm_computersystem")) {
            // Without a name there is nothing to compare with the ids, so the object stays.
            if (!object->IsPropertyExists(u"Name")) continue;
            const std::u16string name = object->GetProperty(u"Name")->GetWString();
            if (std::find(ids.begin(), ids.end(), name) == ids.end()) cache->RemoveAllRelated(object);
        }
    } catch (...) {
        TARN_RETHROW();
    }
}

const boost::shared_ptr<CHvWmiObjectCache>& CWmiConfigObserver::Cache() const {
    if (!cache_) TARN_THROW("cache not created");
    return cache_;
}

void CWmiConfigObserver::UpdaterBody() {
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr)) throw exc::com_exc_t(hr, "Cannot initialize COM runtime");
    // Declared after the check, so CoUninitialize pairs only with a successful CoInitializeEx, and
    // it also runs when an exception leaves this function.
    struct Leave {
        ~Leave() { CoUninitialize(); }
    } leave;
    if (!cache_) {
        hwp_section().error("[WmiCache] Cache not created!");
        TARN_THROW("cache not created");
    }
    // Counting starts now, so the first cleanup comes after a full period. With a period of 60 s
    // and a poll of 25 s, the thread wakes near 25, 50 and 75 s and cleans at about 75 s.
    auto last = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(wakeLock_);
    while (!stop_.load()) {
        const auto now = std::chrono::steady_clock::now();
        if (now - last > settings_.cleanupPeriod) {
            // Released during the slow WMI work so that the destructor can set stop_ meanwhile.
            // Its join still waits for the running cleanup to finish.
            lock.unlock();
            hwp_section().info("[WmiCache] CheckAndCleanCache");
            try {
                CheckAndCleanCache();
            } catch (const std::exception& e) {
                // Tried again the next period.
                hwp_section().error("[WmiCache] CheckAndCleanCache failed.", e);
            }
            // Set after a failure too, otherwise the loop would retry without pause. The time was
            // taken before the cleanup, so its duration counts towards the next period.
            last = now;
            lock.lock();
            continue;
        }
        // The predicate ends the wait early on a stop and ignores spurious wake-ups.
        wake_.wait_for(lock, settings_.poll, [this] { return stop_.load(); });
    }
}

// An exception leaving a thread function would terminate the process, so it is kept here for
// ThrowIfFailed to hand to callers.
void CWmiConfigObserver::WmiCacheUpdaterThread() {
    try {
        UpdaterBody();
    } catch (const std::exception& e) {
        hwp_section().error(std::string("caught exception in cache updater thread: ") + e.what());
        {
            std::lock_guard<std::mutex> guard(failureLock_);
            failure_ = std::current_exception();
        }
        // Must come after failure_ is stored: ThrowIfFailed tests this flag first, and rethrowing
        // a null exception pointer is undefined.
        failed_.store(true);
    }
}

}  // namespace wmiproxy
