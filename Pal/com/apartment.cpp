#include "Pal/com/apartment.h"

#include <atomic>

#include "Pal/base/winerror.h"

namespace pal {
namespace {

struct ApartmentRecord {
    Apartment kind = Apartment::None;
    unsigned entries = 0;
};

thread_local ApartmentRecord t_apartment;
std::atomic<HRESULT> g_failure{S_OK};

}  // namespace

Apartment CurrentApartment() { return t_apartment.kind; }

void SetCoInitializeFailure(HRESULT hr) { g_failure.store(FAILED(hr) ? hr : S_OK); }

}  // namespace pal

HRESULT CoInitializeEx(LPVOID, DWORD coInit) {
    if (HRESULT hr = pal::g_failure.load(); FAILED(hr)) return hr;
    if (coInit & ~static_cast<DWORD>(COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE | COINIT_SPEED_OVER_MEMORY))
        return E_INVALIDARG;
    const pal::Apartment wanted =
        (coInit & COINIT_APARTMENTTHREADED) ? pal::Apartment::SingleThreaded : pal::Apartment::MultiThreaded;
    auto& record = pal::t_apartment;
    if (record.kind == pal::Apartment::None) {
        record.kind = wanted;
        record.entries = 1;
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
    if (--record.entries == 0) record.kind = pal::Apartment::None;
}
