#include "Pal/base/handles.h"

#include <mutex>
#include <unordered_map>

#include "Pal/base/lasterror.h"
#include "Pal/base/winerror.h"

namespace pal {
namespace {

struct HandleTable {
    std::mutex lock;
    std::unordered_map<std::uintptr_t, std::shared_ptr<KernelObject>> objects;
    std::uintptr_t next = 0x100;
};

HandleTable& Table() {
    static auto* table = new HandleTable;  // lives until exit; handles may be closed from static destructors
    return *table;
}

}  // namespace

HANDLE InsertHandle(std::shared_ptr<KernelObject> object) {
    auto& t = Table();
    std::lock_guard<std::mutex> g(t.lock);
    while (t.objects.count(t.next)) t.next += 4;
    std::uintptr_t value = t.next;
    t.next += 4;
    t.objects.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

bool InsertHandleAt(HANDLE handle, std::shared_ptr<KernelObject> object) {
    const auto value = reinterpret_cast<std::uintptr_t>(handle);
    if (value == 0 || value % 4 != 0 || handle == INVALID_HANDLE_VALUE || !object) return false;
    auto& t = Table();
    std::lock_guard<std::mutex> g(t.lock);
    if (!t.objects.emplace(value, std::move(object)).second) return false;
    // Values handed out later skip the ones taken here.
    while (t.objects.count(t.next)) t.next += 4;
    return true;
}

std::shared_ptr<KernelObject> ReferenceHandle(HANDLE handle) {
    auto& t = Table();
    {
        std::lock_guard<std::mutex> g(t.lock);
        auto it = t.objects.find(reinterpret_cast<std::uintptr_t>(handle));
        if (it != t.objects.end()) return it->second;
    }
    return nullptr;
}

std::shared_ptr<KernelObject> RemoveHandle(HANDLE handle) {
    auto& t = Table();
    std::shared_ptr<KernelObject> obj;
    {
        std::lock_guard<std::mutex> g(t.lock);
        auto it = t.objects.find(reinterpret_cast<std::uintptr_t>(handle));
        if (it != t.objects.end()) {
            obj = std::move(it->second);
            t.objects.erase(it);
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
