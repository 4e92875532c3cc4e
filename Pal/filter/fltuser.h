#pragma once
// The Filter Manager's user-mode functions: communication ports of mini-filter
// drivers and the DOS names of volumes.
//
// A port answers while the driver service that owns it runs; otherwise, and
// for a port no driver owns, FilterConnectCommunicationPort fails with
// HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND). A port handle is closed with
// CloseHandle. The functions return HRESULTs and leave the last error alone.
#include "Pal/base/handles.h"
#include "Pal/base/wintypes.h"
#include "minwinbase.h"

HRESULT FilterConnectCommunicationPort(LPCWSTR lpPortName, DWORD dwOptions, LPCVOID lpContext, WORD wSizeOfContext,
                                       LPSECURITY_ATTRIBUTES lpSecurityAttributes, HANDLE* hPort);

// Sends the message and waits for the driver's reply; *lpBytesReturned is the
// size of the reply, at most dwOutBufferSize. A handle that is no port gives E_HANDLE.
HRESULT FilterSendMessage(HANDLE hPort, LPVOID lpInBuffer, DWORD dwInBufferSize, LPVOID lpOutBuffer,
                          DWORD dwOutBufferSize, LPDWORD lpBytesReturned);

// The DOS name ("C:") of a volume ("\Device\HarddiskVolume2", with or without
// its trailing backslash), NUL-terminated. A buffer of fewer than the name's
// units and one more gives HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER).
HRESULT FilterGetDosName(LPCWSTR lpVolumeName, LPWSTR lpDosName, DWORD dwDosNameBufferSize);
