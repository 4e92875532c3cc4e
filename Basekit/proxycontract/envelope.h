#pragma once
// The reserved names of the documents that the service host and its WMI proxy
// exchange, written once for both programs.
//
// The request envelope: optional scalar arguments of the input document.
//   "Hvi_RequestId"    hexadecimal, at most 16 significant digits (absent: 0)
//   "Hvi_Host"         the calling host (absent: empty)
//   "Hvi_TimeoutMs"    signed decimal milliseconds (absent: -1)
//   "Hvi_NoLog"        boolean: true turns the proxy's request lines off
//   "Hvi_DevelopMode"  boolean: the request and response lines list every argument
//   "NoLog"            boolean for the service's dispatcher only
// The caller of a forwarded procedure names itself by "Hvi_Host" and
// "Hvi_Process", commits its finished requests with
// "Hvi_CommitedRequestId__ARRAY", and asks for the shared cached proxy with
// "Hvi_CacheRequest"; its first call carries "Hvi_LogName" and the obfuscated
// "Hvi_AuthDomain", "Hvi_AuthUser" and "Hvi_AuthPassword".
// The reply envelope: "Hvi_State" (one of the states below), "Hvi_RequestId"
// (the request's text, empty when it had none) and "Hvi_Exception" with the
// failed states.
// Control commands, which the proxy answers itself (names compared exactly):
// "ProxyProcess_Initialize" ("Hvi_ServiceId", "Hvi_Host", "Hvi_Process" and
// the three credentials), "ProxyProcess_Terminate", "ProxyProcess_GetResponse"
// and "ProxyProcess_IsAlive".

namespace wmiproxy {

// The request envelope.
inline constexpr char kHviRequestId[] = "Hvi_RequestId";
inline constexpr char kHviHost[] = "Hvi_Host";
inline constexpr char kHviTimeoutMs[] = "Hvi_TimeoutMs";
inline constexpr char kHviNoLog[] = "Hvi_NoLog";
inline constexpr char kHviDevelopMode[] = "Hvi_DevelopMode";
inline constexpr char kNoLog[] = "NoLog";

// The caller of a forwarded procedure.
inline constexpr char kHviProcess[] = "Hvi_Process";
inline constexpr char kHviCommittedRequestIds[] = "Hvi_CommitedRequestId__ARRAY";
inline constexpr char kHviCacheRequest[] = "Hvi_CacheRequest";
inline constexpr char kHviLogName[] = "Hvi_LogName";
inline constexpr char kHviAuthDomain[] = "Hvi_AuthDomain";
inline constexpr char kHviAuthUser[] = "Hvi_AuthUser";
inline constexpr char kHviAuthPassword[] = "Hvi_AuthPassword";
// The service's instance id, which names the instance's semaphores.
inline constexpr char kHviServiceId[] = "Hvi_ServiceId";

// The reply envelope.
inline constexpr char kHviState[] = "Hvi_State";
inline constexpr char kHviException[] = "Hvi_Exception";

// Values of "Hvi_State".
inline constexpr char16_t kStateEnqueued[] = u"Enqueued";
inline constexpr char16_t kStateSucceeded[] = u"Succeeded";
inline constexpr char16_t kStateFailed[] = u"Failed";
inline constexpr char16_t kStateProcessingFailed[] = u"ProcessingFailed";

// The control commands.
inline constexpr char16_t kProxyProcessInitialize[] = u"ProxyProcess_Initialize";
inline constexpr char16_t kProxyProcessTerminate[] = u"ProxyProcess_Terminate";
inline constexpr char16_t kProxyProcessGetResponse[] = u"ProxyProcess_GetResponse";
inline constexpr char16_t kProxyProcessIsAlive[] = u"ProxyProcess_IsAlive";

}  // namespace wmiproxy
