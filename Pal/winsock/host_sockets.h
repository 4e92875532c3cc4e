#pragma once
// The host side of Winsock: the host's socket calls behind plain types, so
// that the Winsock translation unit never sees the host's socket headers.
// Addresses come and go in their Windows form; families are translated here.
// Every call returns its result and, on failure, leaves the Winsock code of
// the host's error in `error`.
#include <cstddef>
#include <cstdint>
#include <span>

namespace pal::winsock::host {

int Socket(int family, int type, int protocol, int& error);
int Bind(int fd, const void* address, int length, int& error);
int Connect(int fd, const void* address, int length, int& error);
int Listen(int fd, int backlog, int& error);
// `address` and `length` may be null.
int Accept(int fd, void* address, int* length, int& error);
int LocalAddress(int fd, void* address, int* length, int& error);
int PeerAddress(int fd, void* address, int* length, int& error);
// Flags in Windows form (MSG_PEEK, MSG_WAITALL, MSG_OOB).
long Receive(int fd, void* buffer, std::size_t size, int flags, int& error);
long Send(int fd, const void* data, std::size_t size, int flags, int& error);
long SendTo(int fd, const void* data, std::size_t size, int flags, const void* address, int length, int& error);
int Shutdown(int fd, int how, int& error);
void Close(int fd);
int SetBlocking(int fd, bool blocking, int& error);
int BytesReadable(int fd, int& count, int& error);
// Options by their Windows level and name; WSAENOPROTOOPT for one the host lacks.
int SetOption(int fd, int level, int name, const void* value, int length, int& error);
int GetIntOption(int fd, int level, int name, int& value, int& error);
// The Windows family (2 or 23), socket type and protocol of a socket.
int Describe(int fd, int& family, int& type, int& protocol, int& error);
int SetKeepAlive(int fd, bool on, std::uint32_t idleMs, std::uint32_t intervalMs, int& error);

struct PollItem {
    int fd = -1;
    bool wantRead = false;
    bool wantWrite = false;
    bool readable = false;
    bool writable = false;
    bool failed = false;  // error or hang-up
    bool invalid = false;
};
// The count of items with an outcome, 0 at the time-out (-1 waits without one).
int Poll(std::span<PollItem> items, int timeoutMs, int& error);

// Text of a Windows-family address; false with the code on failure.
bool AddressToText(int family, const void* address, char* buffer, std::size_t size, int& error);
// 1 valid, 0 not an address, -1 another family.
int TextToAddress(int family, const char* text, void* address, int& error);

}  // namespace pal::winsock::host
