#include "Pal/com/errorinfo.h"

namespace {

// Releases the thread's error object when the thread ends.
struct ThreadErrorInfo {
    IErrorInfo* object = nullptr;
    ~ThreadErrorInfo() {
        if (object) object->Release();
    }
};

thread_local ThreadErrorInfo t_errorInfo;

}  // namespace

HRESULT GetErrorInfo(ULONG reserved, IErrorInfo** errorInfo) {
    if (reserved != 0 || errorInfo == nullptr) return E_INVALIDARG;
    *errorInfo = t_errorInfo.object;  // the thread's reference passes to the caller
    t_errorInfo.object = nullptr;
    return *errorInfo ? S_OK : S_FALSE;
}

HRESULT SetErrorInfo(ULONG reserved, IErrorInfo* errorInfo) {
    if (reserved != 0) return E_INVALIDARG;
    if (errorInfo) errorInfo->AddRef();
    IErrorInfo* previous = t_errorInfo.object;
    t_errorInfo.object = errorInfo;
    if (previous) previous->Release();
    return S_OK;
}
