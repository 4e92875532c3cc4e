#pragma once
// Named pipes between the processes of the host: "\\.\pipe\NAME".
//
// Each server instance is a Unix domain stream socket under
// pal::hostroot::Pipes(); a client connects to a free instance through
// CreateFileW (which forwards pipe names to pal::OpenPipeClient). The two ends
// then talk in frames (see pipeframes.h) that keep message boundaries for
// messages of any size, bound the data in flight, and carry acknowledgements
// of what the reader has taken, so that FlushFileBuffers returns once the
// other end has read everything.
//
// ReadFile, WriteFile, FlushFileBuffers, CancelIoEx, CancelIo and
// GetOverlappedResult work on pipe handles through pal::IoObject.
#include "Pal/base/ioobject.h"
#include "Pal/base/wintypes.h"
#include "minwinbase.h"

// Open modes of CreateNamedPipeW.
constexpr DWORD PIPE_ACCESS_INBOUND = 0x00000001;
constexpr DWORD PIPE_ACCESS_OUTBOUND = 0x00000002;
constexpr DWORD PIPE_ACCESS_DUPLEX = 0x00000003;
constexpr DWORD FILE_FLAG_FIRST_PIPE_INSTANCE = 0x00080000;

// Pipe modes.
constexpr DWORD PIPE_WAIT = 0x00000000;
constexpr DWORD PIPE_NOWAIT = 0x00000001;
constexpr DWORD PIPE_READMODE_BYTE = 0x00000000;
constexpr DWORD PIPE_READMODE_MESSAGE = 0x00000002;
constexpr DWORD PIPE_TYPE_BYTE = 0x00000000;
constexpr DWORD PIPE_TYPE_MESSAGE = 0x00000004;
constexpr DWORD PIPE_ACCEPT_REMOTE_CLIENTS = 0x00000000;
constexpr DWORD PIPE_REJECT_REMOTE_CLIENTS = 0x00000008;

constexpr DWORD PIPE_UNLIMITED_INSTANCES = 255;

// Time-outs of WaitNamedPipeW.
constexpr DWORD NMPWAIT_USE_DEFAULT_WAIT = 0x00000000;
constexpr DWORD NMPWAIT_NOWAIT = 0x00000001;
constexpr DWORD NMPWAIT_WAIT_FOREVER = 0xFFFFFFFF;

// A new instance of the pipe `name`; INVALID_HANDLE_VALUE with the last error on failure:
// ERROR_INVALID_NAME (not "\\.\pipe\..."), ERROR_INVALID_PARAMETER (mode or count),
// ERROR_ACCESS_DENIED (FILE_FLAG_FIRST_PIPE_INSTANCE and the name exists),
// ERROR_PIPE_BUSY (maxInstances reached). Buffer sizes are advisory.
HANDLE CreateNamedPipeW(LPCWSTR name, DWORD openMode, DWORD pipeMode, DWORD maxInstances, DWORD outBufferSize,
                        DWORD inBufferSize, DWORD defaultTimeOut, LPSECURITY_ATTRIBUTES securityAttributes);

// Waits until a client is connected to the server instance. ERROR_PIPE_CONNECTED (FALSE)
// when one connected before the call; ERROR_NO_DATA when that client has gone again.
// With an OVERLAPPED record on an overlapped instance: ERROR_IO_PENDING and completion later.
BOOL ConnectNamedPipe(HANDLE pipe, LPOVERLAPPED overlapped);

// Ends the client's connection: data not yet read by the client is dropped and
// the client's calls fail with ERROR_PIPE_NOT_CONNECTED. ConnectNamedPipe makes
// the instance available again.
BOOL DisconnectNamedPipe(HANDLE pipe);

// Waits until an instance of the pipe is available for a connection.
// ERROR_FILE_NOT_FOUND when no instance exists; ERROR_SEM_TIMEOUT at the time-out.
BOOL WaitNamedPipeW(LPCWSTR name, DWORD timeOut);

// Sets the read mode (PIPE_READMODE_BYTE or PIPE_READMODE_MESSAGE, with PIPE_WAIT) of one end.
// The collection count and time-out do not apply to pipes of the local host and must be null.
BOOL SetNamedPipeHandleState(HANDLE pipe, LPDWORD mode, LPDWORD maxCollectionCount, LPDWORD collectDataTimeout);

// Copies what is there to read into `buffer` (null with bufferSize 0: nothing) without taking
// it, and returns at once. In message read mode the bytes come from the next message alone and
// `bytesLeftThisMessage` gets what is left of it beyond them (in byte mode 0: the bytes run
// across messages); `totalBytesAvail` is every byte not yet read. Each out-parameter may be
// null. ERROR_BROKEN_PIPE once the other end has gone and nothing is left,
// ERROR_PIPE_NOT_CONNECTED after a disconnect, ERROR_BAD_PIPE for an instance waiting for its
// client, ERROR_ACCESS_DENIED for an end that does not read, ERROR_INVALID_HANDLE for no pipe.
BOOL PeekNamedPipe(HANDLE pipe, LPVOID buffer, DWORD bufferSize, LPDWORD bytesRead, LPDWORD totalBytesAvail,
                   LPDWORD bytesLeftThisMessage);

namespace pal {

// True when `path` names a pipe ("\\.\pipe\" followed by a name, case-insensitive).
bool IsPipePath(LPCWSTR path);

// The client end of a pipe, for CreateFileW: desiredAccess of GENERIC_READ /
// GENERIC_WRITE, FILE_FLAG_OVERLAPPED in flagsAndAttributes. The new end reads
// in byte mode. 0 with the end in `end`, or ERROR_FILE_NOT_FOUND (no instance),
// ERROR_PIPE_BUSY (no free instance), ERROR_ACCESS_DENIED (access the pipe's
// direction does not allow) or ERROR_INVALID_NAME; the last error is left alone.
[[nodiscard]] DWORD OpenPipeClient(LPCWSTR path, DWORD desiredAccess, DWORD flagsAndAttributes, HANDLE& end);

}  // namespace pal
