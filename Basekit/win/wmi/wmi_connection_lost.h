#pragma once
// The statuses that mean a WMI connection is gone: the WMI service (or the
// server behind the connection) ended or restarted, so every later call on the
// same connection fails alike and only a new connection can succeed. One list,
// asked by everyone who decides to connect again.
//
//   catch (const exc::com_exc_t& e) {
//       if (!impl::wmi::IsConnectionLost(e.code())) throw;
//       ...  // drop the connection, open a new one
//   }
#include <windows.h>

#include <exception>

namespace impl::wmi {

// True for the RPC and COM statuses of a server that is unavailable or went
// away, of a call that failed in transport, and of an object that is no longer
// connected (RPC_S_SERVER_UNAVAILABLE 0x800706BA, RPC_S_CALL_FAILED
// 0x800706BE, RPC_S_CALL_FAILED_DNE 0x800706BF, RPC_E_DISCONNECTED
// 0x80010108, RPC_E_INVALID_OBJECT 0x80010114, RPC_E_SERVER_DIED 0x80010007,
// RPC_E_SERVER_DIED_DNE 0x80010012, CO_E_OBJNOTCONNECTED 0x800401FD). A
// WMI failure of the call itself (WBEM_E_*), a time-out or success is false.
bool IsConnectionLost(HRESULT hr) noexcept;

// The same for a caught failure: true when it is an exc::com_exc_t whose code
// is in the list (the wrapping of this system's rethrow keeps the code).
bool IsConnectionLost(const std::exception& e) noexcept;

}  // namespace impl::wmi
