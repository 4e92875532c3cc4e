#pragma once
// Control codes sent to an open file or device (DeviceIoControl). Each code
// is answered by the facility that knows its object; a code nobody answers
// fails with ERROR_INVALID_FUNCTION. Requests complete before the call
// returns; an OVERLAPPED record is not used.
#include "Pal/base/wintypes.h"
#include "Pal/base/ioobject.h"

BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, LPVOID inBuffer, DWORD inBufferSize, LPVOID outBuffer,
                     DWORD outBufferSize, LPDWORD bytesReturned, LPOVERLAPPED overlapped);
