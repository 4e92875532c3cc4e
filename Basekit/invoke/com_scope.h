#pragma once
// The calling thread inside the COM multithreaded apartment for the life of
// the object:
//
//   const wrap::CComScope com;   // throws exc::com_exc_t "Cannot initialize COM runtime"
#include <objbase.h>

#include "Basekit/runtime/exceptions.h"

namespace wrap {

class CComScope {
public:
    CComScope() {
        const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        if (FAILED(hr)) throw exc::com_exc_t(hr, "Cannot initialize COM runtime");
    }
    ~CComScope() { CoUninitialize(); }
    CComScope(const CComScope&) = delete;
    CComScope& operator=(const CComScope&) = delete;
};

}  // namespace wrap
