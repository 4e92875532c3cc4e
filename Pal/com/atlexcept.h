#pragma once
// The failure that the COM wrapper classes throw: an HRESULT, deliberately not
// derived from std::exception, so it passes handlers of std::exception.
#include "Pal/base/winerror.h"
#include "Pal/base/wintypes.h"

namespace ATL {

class CAtlException {
public:
    CAtlException() noexcept : m_hr(E_FAIL) {}
    CAtlException(HRESULT hr) noexcept : m_hr(hr) {}
    operator HRESULT() const noexcept { return m_hr; }

    HRESULT m_hr;
};

[[noreturn]] inline void AtlThrow(HRESULT hr) { throw CAtlException(hr); }

}  // namespace ATL
