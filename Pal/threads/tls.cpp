#include "Pal/threads/tls.h"

#include <pthread.h>

#include "Pal/base/lasterror.h"
#include "Pal/base/winerror.h"

// A slot is a POSIX key without a destructor: the value is a plain word, nothing
// is owned. Key creation associates null with the key in every thread, as slot
// allocation does on Windows.

DWORD TlsAlloc() {
    pthread_key_t key;
    if (::pthread_key_create(&key, nullptr) != 0) {
        return pal::Fail(ERROR_NO_MORE_ITEMS, TLS_OUT_OF_INDEXES);
    }
    static_assert(sizeof(pthread_key_t) <= sizeof(DWORD));
    if (static_cast<DWORD>(key) == TLS_OUT_OF_INDEXES) {
        ::pthread_key_delete(key);
        return pal::Fail(ERROR_NO_MORE_ITEMS, TLS_OUT_OF_INDEXES);
    }
    return static_cast<DWORD>(key);
}

BOOL TlsFree(DWORD index) {
    if (index == TLS_OUT_OF_INDEXES || ::pthread_key_delete(static_cast<pthread_key_t>(index)) != 0) {
        return pal::Fail(ERROR_INVALID_PARAMETER);
    }
    return TRUE;
}

LPVOID TlsGetValue(DWORD index) {
    if (index == TLS_OUT_OF_INDEXES) {
        return pal::Fail(ERROR_INVALID_PARAMETER, nullptr);
    }
    void* value = ::pthread_getspecific(static_cast<pthread_key_t>(index));
    SetLastError(ERROR_SUCCESS);
    return value;
}

BOOL TlsSetValue(DWORD index, LPVOID value) {
    if (index == TLS_OUT_OF_INDEXES || ::pthread_setspecific(static_cast<pthread_key_t>(index), value) != 0) {
        return pal::Fail(ERROR_INVALID_PARAMETER);
    }
    return TRUE;
}
