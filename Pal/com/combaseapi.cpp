#include "Pal/com/combaseapi.h"

#include <cstdlib>

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "Pal/base/faults.h"
#include "Pal/base/winerror.h"
#include "Pal/com/com_faults.h"

namespace {

pal::FaultTable<pal::com::ComCall> g_faults;

}  // namespace

void pal::com::InjectComFault(ComCall call, HRESULT result, int times) {
    g_faults.Inject(call, static_cast<DWORD>(result), times);
}

void pal::com::ClearComFaults() { g_faults.Clear(); }

HRESULT CoCreateGuid(GUID* guid) {
    if (!guid) return E_INVALIDARG;
    if (auto e = g_faults.Take(pal::com::ComCall::CreateGuid)) return static_cast<HRESULT>(*e);
    unsigned char bytes[16];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::random_device rd;
            for (auto& b : bytes) b = static_cast<unsigned char>(rd());
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    bytes[7] = static_cast<unsigned char>((bytes[7] & 0x0F) | 0x40);  // version 4: high bits of Data3
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    std::memcpy(guid, bytes, sizeof bytes);
    return S_OK;
}

LPVOID CoTaskMemAlloc(SIZE_T bytes) { return std::malloc(bytes ? bytes : 1); }

void CoTaskMemFree(LPVOID memory) { std::free(memory); }
