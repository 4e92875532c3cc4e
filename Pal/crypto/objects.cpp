/*
 * Keeps crypto objects in one process-wide table from handle value to shared pointer, with the
 * injected call failures held beside it. One mutex covers both the table and the handle counter.
 * Lookup and removal hand out shared pointers, so an object stays alive while a caller still uses
 * it, even after another thread has removed its handle.
 */
#include "Pal/crypto/objects.h"

#include <mutex>
#include <unordered_map>

namespace pal::crypto {
namespace {

std::mutex g_lock;
std::unordered_map<ULONG_PTR, std::shared_ptr<CryptObject>> g_objects;
ULONG_PTR g_next = 0x1000;
FaultTable<CryptCall> g_faults;

}  // namespace

ULONG_PTR InsertObject(std::shared_ptr<CryptObject> object) {
    std::lock_guard<std::mutex> g(g_lock);
    // Steps up by 8, so the first handle is 0x1008; removing an object does not free its value for
    // reuse.
    const ULONG_PTR handle = (g_next += 8);
    g_objects.emplace(handle, std::move(object));
    return handle;
}

std::shared_ptr<CryptObject> FindObject(ULONG_PTR handle) {
    std::lock_guard<std::mutex> g(g_lock);
    auto it = g_objects.find(handle);
    return it == g_objects.end() ? nullptr : it->second;
}

std::shared_ptr<CryptObject> RemoveObject(ULONG_PTR handle) {
    std::lock_guard<std::mutex> g(g_lock);
    auto it = g_objects.find(handle);
    if (it == g_objects.end()) return nullptr;
    auto object = std::move(it->second);
    g_objects.erase(it);
    return object;
}

std::optional<DWORD> TakeFault(CryptCall call, const std::u16string& subject) {
    return g_faults.Take(call, [&](const std::u16string& part) { return part == subject; });
}

void InjectCryptFault(CryptCall call, DWORD error, int times, std::u16string subject) {
    g_faults.Inject(call, error, times, std::move(subject));
}

void ClearCryptFaults() { g_faults.Clear(); }

}  // namespace pal::crypto
