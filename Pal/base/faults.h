#pragma once
// Failures that tests inject into the platform layer's calls. Each entry
// names a call, optionally a text the call's subject must contain (a path, a
// name), the error to fail with and how many calls it fails (-1: every one).
// A facility keeps one table of its calls and asks it at the start of each:
//
//     if (auto e = g_faults.Take(Call::Next)) return *e;
//
// Safe from any thread; a table without entries costs one atomic load.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Pal/base/wintypes.h"

namespace pal {

template <class Call>
class FaultTable {
public:
    // The next `times` calls of `call` whose subject contains `part` (an
    // empty part matches every subject) fail with `error`; -1 fails every
    // call. Replaces an entry of the same call and part; `times` 0 removes it.
    void Inject(Call call, DWORD error, int times, std::u16string part = {}) {
        std::lock_guard<std::mutex> g(lock_);
        auto it = std::find_if(entries_.begin(), entries_.end(),
                               [&](const Entry& e) { return e.call == call && e.part == part; });
        if (it != entries_.end()) entries_.erase(it);
        if (times != 0) entries_.push_back({call, std::move(part), error, times});
        any_.store(!entries_.empty(), std::memory_order_release);
    }

    // Removes every entry of a call.
    void Remove(Call call) {
        std::lock_guard<std::mutex> g(lock_);
        std::erase_if(entries_, [&](const Entry& e) { return e.call == call; });
        any_.store(!entries_.empty(), std::memory_order_release);
    }

    void Clear() {
        std::lock_guard<std::mutex> g(lock_);
        entries_.clear();
        any_.store(false, std::memory_order_release);
    }

    // Whether any entry is set: a caller whose subject costs work to make may
    // skip Take when none is.
    bool Any() const { return any_.load(std::memory_order_acquire); }

    // The error a call fails with, counting the failure, or nothing.
    // `contains(part)` says whether the call's subject contains an entry's
    // part; it is asked only for entries of the call with a part.
    template <class Contains>
    std::optional<DWORD> Take(Call call, const Contains& contains) {
        if (!any_.load(std::memory_order_acquire)) return std::nullopt;
        std::lock_guard<std::mutex> g(lock_);
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->call != call || (!it->part.empty() && !contains(it->part))) continue;
            const DWORD error = it->error;
            if (it->times > 0 && --it->times == 0) {
                entries_.erase(it);
                any_.store(!entries_.empty(), std::memory_order_release);
            }
            return error;
        }
        return std::nullopt;
    }

    // For a call without a subject: entries with a part never match it.
    std::optional<DWORD> Take(Call call) {
        return Take(call, [](const std::u16string&) { return false; });
    }

private:
    struct Entry {
        Call call;
        std::u16string part;
        DWORD error;
        int times;
    };

    std::mutex lock_;
    std::vector<Entry> entries_;
    std::atomic<bool> any_{false};
};

}  // namespace pal
