#pragma once
// A process-wide registry of shared objects of one type under GUID keys: the
// snapshot operations, the restore sessions and the change-tracking clean-up
// task are kept in one each, so that later calls can find them.
//
//   auto& tasks = util::CKeyedRegistry<CTask>::Instance();
//   tasks.Insert(key, task);
//   boost::shared_ptr<CTask> t = tasks.Find(key);   // throws when the key is not there
//
// Keys are ordered by their 16 bytes as stored. Every member but Instance holds
// the registry's own lock while it touches the map, and only then; that lock is
// innermost. An object whose last reference Insert or Remove drops is destroyed
// under the lock, so a caller that must not wait there keeps a reference of its own.
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include <boost/shared_ptr.hpp>

#include <windows.h>

#include "Basekit/runtime/guid.h"
#include "Basekit/runtime/runtime_exc.h"
#include "Basekit/runtime/win_sys_exc.h"

namespace util {

struct GuidBytesLess {
    bool operator()(const GUID& a, const GUID& b) const { return std::memcmp(&a, &b, sizeof(GUID)) < 0; }
};

template <class T>
class CKeyedRegistry {
public:
    // The registry of T, made on first use and kept until the process ends.
    static CKeyedRegistry& Instance() {
        static std::atomic<CKeyedRegistry*> instance{nullptr};
        static std::mutex guard;
        CKeyedRegistry* r = instance.load(std::memory_order_acquire);
        if (r) return *r;
        std::lock_guard<std::mutex> hold(guard);
        r = instance.load(std::memory_order_relaxed);
        if (!r) {
            r = new CKeyedRegistry();
            instance.store(r, std::memory_order_release);
        }
        return *r;
    }

    CKeyedRegistry(const CKeyedRegistry&) = delete;
    CKeyedRegistry& operator=(const CKeyedRegistry&) = delete;

    // Stores the object under the key, replacing what was stored there; returns the key.
    GUID Insert(const GUID& key, boost::shared_ptr<T> object) {
        Locked hold(section_);
        map_[key] = std::move(object);
        return key;
    }

    // The object under the key; throws exc::runtime_exc_t when there is none.
    boost::shared_ptr<T> Find(const GUID& key) const {
        Locked hold(section_);
        auto it = map_.find(key);
        if (it == map_.end())
            throw exc::runtime_exc_t("Object with specified key was not found. [%1]", GuidToString(key));
        return it->second;
    }

    bool Contains(const GUID& key) const {
        Locked hold(section_);
        return map_.count(key) != 0;
    }

    // Whether an entry was erased.
    bool Remove(const GUID& key) {
        Locked hold(section_);
        return map_.erase(key) != 0;
    }

    // Appends every key, in key order.
    void ListKeys(std::vector<GUID>& keys) const {
        Locked hold(section_);
        for (const auto& entry : map_) keys.push_back(entry.first);
    }

private:
    class Locked {
    public:
        explicit Locked(CRITICAL_SECTION& s) : s_(s) { EnterCriticalSection(&s_); }
        ~Locked() { LeaveCriticalSection(&s_); }
        Locked(const Locked&) = delete;
        Locked& operator=(const Locked&) = delete;

    private:
        CRITICAL_SECTION& s_;
    };

    CKeyedRegistry() {
        if (!InitializeCriticalSectionEx(&section_, 0, 0))
            throw exc::win_sys_exc_t("Failed to initialize critical section.", HRESULT_FROM_WIN32(GetLastError()));
    }

    mutable CRITICAL_SECTION section_;
    std::map<GUID, boost::shared_ptr<T>, GuidBytesLess> map_;
};

}  // namespace util
