#pragma once
// Result codes of the simulated WMI service, with the values WMI uses.
#include <cstdint>

namespace hostsim {

using HRESULT = std::int32_t;

namespace wbem {
constexpr HRESULT kOk = 0;
constexpr HRESULT kFalse = 1;           // fewer objects than asked: end of the result
constexpr HRESULT kTimedOut = 0x40004;  // an enumeration wait expired
constexpr HRESULT kNoMoreData = 0x40005;
constexpr HRESULT kFailed = static_cast<HRESULT>(0x80041001);
constexpr HRESULT kNotFound = static_cast<HRESULT>(0x80041002);
constexpr HRESULT kAccessDenied = static_cast<HRESULT>(0x80041003);
constexpr HRESULT kProviderFailure = static_cast<HRESULT>(0x80041004);
constexpr HRESULT kTypeMismatch = static_cast<HRESULT>(0x80041005);
constexpr HRESULT kOutOfMemory = static_cast<HRESULT>(0x80041006);
constexpr HRESULT kInvalidParameter = static_cast<HRESULT>(0x80041008);
constexpr HRESULT kNotAvailable = static_cast<HRESULT>(0x80041009);
constexpr HRESULT kNotSupported = static_cast<HRESULT>(0x8004100C);
constexpr HRESULT kInvalidSuperclass = static_cast<HRESULT>(0x8004100D);
constexpr HRESULT kInvalidNamespace = static_cast<HRESULT>(0x8004100E);
constexpr HRESULT kInvalidObject = static_cast<HRESULT>(0x8004100F);
constexpr HRESULT kInvalidClass = static_cast<HRESULT>(0x80041010);
constexpr HRESULT kTransportFailure = static_cast<HRESULT>(0x80041015);
constexpr HRESULT kInvalidOperation = static_cast<HRESULT>(0x80041016);
constexpr HRESULT kInvalidQuery = static_cast<HRESULT>(0x80041017);
constexpr HRESULT kInvalidQueryType = static_cast<HRESULT>(0x80041018);
constexpr HRESULT kAlreadyExists = static_cast<HRESULT>(0x80041019);
constexpr HRESULT kIllegalOperation = static_cast<HRESULT>(0x8004101E);
constexpr HRESULT kInvalidSyntax = static_cast<HRESULT>(0x80041021);
constexpr HRESULT kReadOnly = static_cast<HRESULT>(0x80041023);
constexpr HRESULT kClassHasInstances = static_cast<HRESULT>(0x80041026);
constexpr HRESULT kIllegalNull = static_cast<HRESULT>(0x80041028);
constexpr HRESULT kInvalidCimType = static_cast<HRESULT>(0x8004102D);
constexpr HRESULT kInvalidMethod = static_cast<HRESULT>(0x8004102E);
constexpr HRESULT kInvalidMethodParameters = static_cast<HRESULT>(0x8004102F);
constexpr HRESULT kSystemProperty = static_cast<HRESULT>(0x80041030);
constexpr HRESULT kInvalidProperty = static_cast<HRESULT>(0x80041031);
constexpr HRESULT kCallCancelled = static_cast<HRESULT>(0x80041032);
constexpr HRESULT kShuttingDown = static_cast<HRESULT>(0x80041033);
constexpr HRESULT kInvalidObjectPath = static_cast<HRESULT>(0x8004103A);
constexpr HRESULT kMethodNotImplemented = static_cast<HRESULT>(0x80041055);
}  // namespace wbem

// The RPC server is unavailable: the HostSim process cannot be reached (HRESULT of Win32 error 1722).
constexpr HRESULT kServerUnavailable = static_cast<HRESULT>(0x800706BA);
// The client gave up a call that was still waiting for its answer (Connection::Abort).
constexpr HRESULT kCallAbandoned = static_cast<HRESULT>(0x80010002);

constexpr bool Succeeded(HRESULT hr) { return hr >= 0; }
constexpr bool Failed(HRESULT hr) { return hr < 0; }

}  // namespace hostsim
