#include "Pal/com/apartment.h"

#include <atomic>

#include "Pal/base/winerror.h"

namespace pal {
namespace {

// Threads of the process that are in the multithreaded apartment; while there
// is one, threads outside any apartment use it implicitly.
std::atomic<unsigned> g_mtaThreads{0};

struct ApartmentRecord {
    Apartment kind = Apartment::None;
    unsigned entries = 0;

    void Enter(Apartment k) {
        kind = k;
        entries = 1;
        if (k == Apartment::MultiThreaded) g_mtaThreads.fetch_add(1);
    }
    void Leave() {
        if (kind == Apartment::MultiThreaded) g_mtaThreads.fetch_sub(1);
        kind = Apartment::None;
        entries = 0;
    }
    // A thread that ends inside the apartment leaves it.
    ~ApartmentRecord() {
        if (entries) Leave();
    }
};

thread_local ApartmentRecord t_apartment;
std::atomic<HRESULT> g_failure{S_OK};

}  // namespace

Apartment CurrentApartment() { return t_apartment.kind; }

bool CanUseCom() { return t_apartment.kind != Apartment::None || g_mtaThreads.load() > 0; }

void SetCoInitializeFailure(HRESULT hr) { g_failure.store(FAILED(hr) ? hr : S_OK); }

}  // namespace pal

HRESULT CoInitializeEx(LPVOID, DWORD coInit) {
    if (HRESULT hr = pal::g_failure.load(); FAILED(hr)) return hr;
    if (coInit & ~static_cast<DWORD>(COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE | COINIT_SPEED_OVER_MEMORY))
        return E_INVALIDARG;
    const pal::Apartment wanted = (coInit & COINIT_APARTMENTTHREADED) ? pal::Apartment::SingleThreaded
                                                                      : pal::Apartment::MultiThreaded;
    auto& record = pal::t_apartment;
    if (record.kind == pal::Apartment::None) {
        record.Enter(wanted);
        return S_OK;
    }
    if (record.kind != wanted) return RPC_E_CHANGED_MODE;
    ++record.entries;
    return S_FALSE;
}

HRESULT CoInitialize(LPVOID reserved) { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }

void CoUninitialize() {
    auto& record = pal::t_apartment;
    if (record.entries == 0) return;
    if (record.entries == 1)
        record.Leave();
    else
        --record.entries;
}
