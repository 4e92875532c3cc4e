#include "Pal/com/coclass.h"

#include <mutex>
#include <vector>

#include "Pal/com/apartment.h"

namespace pal {
namespace {

struct ClassEntry {
    CLSID clsid;
    DWORD contexts;
    ComClassCreator creator;
};

// Registrations come from static initialisers of other files: the table is
// built on first use.
struct ClassTable {
    std::mutex lock;
    std::vector<ClassEntry> entries;
};

ClassTable& Table() {
    static ClassTable* table = new ClassTable;  // lives for the whole process
    return *table;
}

}  // namespace

void RegisterComClass(REFCLSID clsid, DWORD contexts, ComClassCreator creator) {
    auto& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    for (auto& e : table.entries) {
        if (e.clsid == clsid) {
            e.contexts = contexts;
            e.creator = creator;
            return;
        }
    }
    table.entries.push_back({clsid, contexts, creator});
}

}  // namespace pal

HRESULT CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD clsContext, REFIID iid, LPVOID* object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (!pal::CanUseCom()) return CO_E_NOTINITIALIZED;
    if (outer) return CLASS_E_NOAGGREGATION;
    pal::ComClassCreator creator = nullptr;
    {
        auto& table = pal::Table();
        std::lock_guard<std::mutex> guard(table.lock);
        for (const auto& e : table.entries) {
            if (e.clsid == clsid && (e.contexts & clsContext)) creator = e.creator;
        }
    }
    if (!creator) return REGDB_E_CLASSNOTREG;
    return creator(iid, object);
}
