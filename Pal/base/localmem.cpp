#include "Pal/base/localmem.h"

#include <cstdlib>
#include <cstring>

#include "Pal/base/lasterror.h"
#include "Pal/base/winerror.h"

HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) {
    if ((flags & ~LMEM_ZEROINIT) != 0) {
        return pal::Fail(ERROR_INVALID_PARAMETER, nullptr);
    }
    void* p = std::malloc(bytes == 0 ? 1 : bytes);
    if (!p) {
        return pal::Fail(ERROR_NOT_ENOUGH_MEMORY, nullptr);
    }
    if (flags & LMEM_ZEROINIT) std::memset(p, 0, bytes);
    return p;
}

HLOCAL LocalFree(HLOCAL mem) {
    std::free(mem);
    return nullptr;
}
