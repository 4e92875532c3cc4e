// DeviceIoControl: the control codes of each kind of handle, each answered in
// a file of its own (deviceio_<kind>.cpp) through Pal/files/internal.h.
#include "Pal/files/deviceio.h"

#include "Pal/base/handles.h"
#include "Pal/base/lasterror.h"
#include "Pal/base/winerror.h"
#include "Pal/files/internal.h"

BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, LPVOID inBuffer, DWORD inBufferSize, LPVOID outBuffer,
                     DWORD outBufferSize, LPDWORD bytesReturned, LPOVERLAPPED) {
    auto object = pal::ReferenceHandleAs<pal::IoObject>(device);
    if (!object) return pal::Fail(ERROR_INVALID_HANDLE);
    namespace d = pal::files::detail;
    const d::IoControlBuffers buffers{inBuffer, inBufferSize, outBuffer, outBufferSize};
    DWORD returned = 0;
    DWORD e = ERROR_INVALID_FUNCTION;
    switch (ioControlCode) {
        case IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS: e = d::VolumeDiskExtents(*object, buffers, returned); break;
        default: break;
    }
    if (bytesReturned) *bytesReturned = returned;
    if (e) return pal::Fail(e);
    return TRUE;
}
