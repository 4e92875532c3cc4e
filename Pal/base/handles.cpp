#include "Pal/base/handles.h"

#include <atomic>
#include <cstddef>
#include <mutex>
#include <unordered_map>

#include "Pal/base/lasterror.h"
#include "Pal/base/winerror.h"

namespace pal {
namespace {

// The table in shards of their own lock and cache line, so that threads working on
// different handles do not pass one lock between their processors on every call.
constexpr std::size_t kShards = 16;

struct alignas(64) Shard {
    std::mutex lock;
    std::unordered_map<std::uintptr_t, std::shared_ptr<KernelObject>> objects;
};

struct HandleTable {
    Shard shards[kShards];
    std::atomic<std::uintptr_t> next{0x100};
};

HandleTable& Table() {
    static auto* table = new HandleTable;  // lives until exit; handles may be closed from static destructors
    return *table;
}

Shard& ShardOf(std::uintptr_t value) { return Table().shards[(value >> 2) % kShards]; }

}  // namespace

HANDLE InsertHandle(std::shared_ptr<KernelObject> object) {
    // A value taken by InsertHandleAt is passed over.
    for (;;) {
        const std::uintptr_t value = Table().next.fetch_add(4, std::memory_order_relaxed);
        Shard& s = ShardOf(value);
        std::lock_guard<std::mutex> g(s.lock);
        if (s.objects.emplace(value, object).second) return reinterpret_cast<HANDLE>(value);
    }
}

bool InsertHandleAt(HANDLE handle, std::shared_ptr<KernelObject> object) {
    const auto value = reinterpret_cast<std::uintptr_t>(handle);
    if (value == 0 || value % 4 != 0 || handle == INVALID_HANDLE_VALUE || !object) return false;
    Shard& s = ShardOf(value);
    std::lock_guard<std::mutex> g(s.lock);
    return s.objects.emplace(value, std::move(object)).second;
}

std::shared_ptr<KernelObject> ReferenceHandle(HANDLE handle) {
    const auto value = reinterpret_cast<std::uintptr_t>(handle);
    Shard& s = ShardOf(value);
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.objects.find(value);
    return it != s.objects.end() ? it->second : nullptr;
}

std::shared_ptr<KernelObject> RemoveHandle(HANDLE handle) {
    const auto value = reinterpret_cast<std::uintptr_t>(handle);
    Shard& s = ShardOf(value);
    std::shared_ptr<KernelObject> obj;
    {
        std::lock_guard<std::mutex> g(s.lock);
        auto it = s.objects.find(value);
        if (it != s.objects.end()) {
            obj = std::move(it->second);
            s.objects.erase(it);
        }
    }
    return obj;
}

}  // namespace pal

BOOL CloseHandle(HANDLE handle) {
    if (handle == pal::CurrentProcessPseudoHandle() || handle == pal::CurrentThreadPseudoHandle()) return TRUE;
    auto obj = pal::RemoveHandle(handle);
    if (!obj) return pal::Fail(ERROR_INVALID_HANDLE);
    obj->OnHandleClosed();
    return TRUE;
}
