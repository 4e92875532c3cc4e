// DeviceIoControl: each control code goes to the facility that answers it.
#include "Pal/files/deviceio.h"

#include "Pal/base/lasterror.h"
#include "Pal/base/winerror.h"
#include "Pal/files/fsctl.h"
#include "Pal/files/internal.h"

BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, LPVOID inBuffer, DWORD inBufferSize, LPVOID outBuffer,
                     DWORD outBufferSize, LPDWORD bytesReturned, LPOVERLAPPED) {
    using namespace pal::files::detail;
    const IoControl call{device, inBuffer, inBufferSize, outBuffer, outBufferSize};
    DWORD returned = 0;
    DWORD error = ERROR_INVALID_FUNCTION;
    switch (ioControlCode) {
        case FSCTL_GET_REPARSE_POINT: error = GetReparsePoint(call, returned); break;
        case FSCTL_IS_CSV_FILE: error = IsCsvFile(call, returned); break;
        default: break;
    }
    if (bytesReturned) *bytesReturned = returned;
    if (error) return pal::Fail(error);
    return TRUE;
}
