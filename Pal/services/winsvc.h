#pragma once
// The service control manager of the host.
//
// Services and drivers are the registry keys Windows keeps for them,
// HKLM\SYSTEM\CurrentControlSet\Services\<name> with "Type", "Start",
// "ErrorControl", "ImagePath", "DisplayName", "Group", "DependOnService",
// "DependOnGroup", "ObjectName" and "Tag"; a key without a "Type" value is no
// service. Their run state is kept with the host's state
// (<host root>/services/scm.db) and shared by every process of the host.
//
// Run states: a service the host's registry brings along is running when its
// start type is boot, system or automatic, and stopped otherwise; a created
// service is stopped. StartService checks the image file (ERROR_FILE_NOT_FOUND
// when it is missing), starts the services it depends on, and then a driver
// is running at once while a Win32 service reports start-pending to the next
// status query and runs from then on. A stop control stops a driver at once;
// a Win32 service reports stop-pending to the next status query. The number
// of status queries a service stays pending can be set (see
// Pal/services/service_control.h). DeleteService removes a stopped service at
// once and a running one when it has stopped; handles to it stay valid and
// report ERROR_SERVICE_MARKED_FOR_DELETE.
#include "Pal/base/wintypes.h"

using SC_HANDLE = struct SC_HANDLE__*;
using LPSC_HANDLE = SC_HANDLE*;

// Access rights of the manager.
constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
constexpr DWORD SC_MANAGER_CREATE_SERVICE = 0x0002;
constexpr DWORD SC_MANAGER_ENUMERATE_SERVICE = 0x0004;
constexpr DWORD SC_MANAGER_LOCK = 0x0008;
constexpr DWORD SC_MANAGER_QUERY_LOCK_STATUS = 0x0010;
constexpr DWORD SC_MANAGER_MODIFY_BOOT_CONFIG = 0x0020;
constexpr DWORD SC_MANAGER_ALL_ACCESS = 0xF003F;

// Access rights of a service.
constexpr DWORD SERVICE_QUERY_CONFIG = 0x0001;
constexpr DWORD SERVICE_CHANGE_CONFIG = 0x0002;
constexpr DWORD SERVICE_QUERY_STATUS = 0x0004;
constexpr DWORD SERVICE_ENUMERATE_DEPENDENTS = 0x0008;
constexpr DWORD SERVICE_START = 0x0010;
constexpr DWORD SERVICE_STOP = 0x0020;
constexpr DWORD SERVICE_PAUSE_CONTINUE = 0x0040;
constexpr DWORD SERVICE_INTERROGATE = 0x0080;
constexpr DWORD SERVICE_USER_DEFINED_CONTROL = 0x0100;
constexpr DWORD SERVICE_ALL_ACCESS = 0xF01FF;

// Service types.
constexpr DWORD SERVICE_KERNEL_DRIVER = 0x00000001;
constexpr DWORD SERVICE_FILE_SYSTEM_DRIVER = 0x00000002;
constexpr DWORD SERVICE_DRIVER = 0x0000000B;
constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x00000010;
constexpr DWORD SERVICE_WIN32_SHARE_PROCESS = 0x00000020;
constexpr DWORD SERVICE_WIN32 = 0x00000030;
constexpr DWORD SERVICE_INTERACTIVE_PROCESS = 0x00000100;

// Start types.
constexpr DWORD SERVICE_BOOT_START = 0;
constexpr DWORD SERVICE_SYSTEM_START = 1;
constexpr DWORD SERVICE_AUTO_START = 2;
constexpr DWORD SERVICE_DEMAND_START = 3;
constexpr DWORD SERVICE_DISABLED = 4;

// Error control.
constexpr DWORD SERVICE_ERROR_IGNORE = 0;
constexpr DWORD SERVICE_ERROR_NORMAL = 1;
constexpr DWORD SERVICE_ERROR_SEVERE = 2;
constexpr DWORD SERVICE_ERROR_CRITICAL = 3;

constexpr DWORD SERVICE_NO_CHANGE = 0xFFFFFFFF;
constexpr char16_t SC_GROUP_IDENTIFIERW = u'+';
constexpr char SC_GROUP_IDENTIFIERA = '+';

// States.
constexpr DWORD SERVICE_STOPPED = 1;
constexpr DWORD SERVICE_START_PENDING = 2;
constexpr DWORD SERVICE_STOP_PENDING = 3;
constexpr DWORD SERVICE_RUNNING = 4;
constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
constexpr DWORD SERVICE_PAUSE_PENDING = 6;
constexpr DWORD SERVICE_PAUSED = 7;

// Controls and the controls a service accepts.
constexpr DWORD SERVICE_CONTROL_STOP = 1;
constexpr DWORD SERVICE_CONTROL_PAUSE = 2;
constexpr DWORD SERVICE_CONTROL_CONTINUE = 3;
constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;
constexpr DWORD SERVICE_ACCEPT_STOP = 0x00000001;
constexpr DWORD SERVICE_ACCEPT_PAUSE_CONTINUE = 0x00000002;
constexpr DWORD SERVICE_ACCEPT_SHUTDOWN = 0x00000004;

constexpr DWORD SC_STATUS_PROCESS_INFO = 0;

struct SERVICE_STATUS {
    DWORD dwServiceType;
    DWORD dwCurrentState;
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    DWORD dwServiceSpecificExitCode;
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
};
using LPSERVICE_STATUS = SERVICE_STATUS*;

struct SERVICE_STATUS_PROCESS {
    DWORD dwServiceType;
    DWORD dwCurrentState;
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    DWORD dwServiceSpecificExitCode;
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
    DWORD dwProcessId;
    DWORD dwServiceFlags;
};
using LPSERVICE_STATUS_PROCESS = SERVICE_STATUS_PROCESS*;

struct QUERY_SERVICE_CONFIGW {
    DWORD dwServiceType;
    DWORD dwStartType;
    DWORD dwErrorControl;
    LPWSTR lpBinaryPathName;
    LPWSTR lpLoadOrderGroup;
    DWORD dwTagId;
    LPWSTR lpDependencies;
    LPWSTR lpServiceStartName;
    LPWSTR lpDisplayName;
};
struct QUERY_SERVICE_CONFIGA {
    DWORD dwServiceType;
    DWORD dwStartType;
    DWORD dwErrorControl;
    LPSTR lpBinaryPathName;
    LPSTR lpLoadOrderGroup;
    DWORD dwTagId;
    LPSTR lpDependencies;
    LPSTR lpServiceStartName;
    LPSTR lpDisplayName;
};
using LPQUERY_SERVICE_CONFIGW = QUERY_SERVICE_CONFIGW*;
using LPQUERY_SERVICE_CONFIGA = QUERY_SERVICE_CONFIGA*;

// Only the local machine (a null or empty name) and its active database (a
// null name or "ServicesActive"): another machine gives RPC_S_SERVER_UNAVAILABLE,
// another database ERROR_DATABASE_DOES_NOT_EXIST.
SC_HANDLE OpenSCManagerW(LPCWSTR machineName, LPCWSTR databaseName, DWORD desiredAccess);
SC_HANDLE OpenSCManagerA(LPCSTR machineName, LPCSTR databaseName, DWORD desiredAccess);

// `dependencies` is a list of texts, each ending with a zero, the list with
// one more zero; names with SC_GROUP_IDENTIFIER first are load order groups.
SC_HANDLE CreateServiceW(SC_HANDLE manager, LPCWSTR serviceName, LPCWSTR displayName, DWORD desiredAccess,
                         DWORD serviceType, DWORD startType, DWORD errorControl, LPCWSTR binaryPathName,
                         LPCWSTR loadOrderGroup, LPDWORD tagId, LPCWSTR dependencies, LPCWSTR serviceStartName,
                         LPCWSTR password);
SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR serviceName, DWORD desiredAccess);
SC_HANDLE OpenServiceA(SC_HANDLE manager, LPCSTR serviceName, DWORD desiredAccess);
BOOL CloseServiceHandle(SC_HANDLE handle);

// Arguments are accepted and not kept.
BOOL StartServiceW(SC_HANDLE service, DWORD numArgs, LPCWSTR* args);
BOOL StartServiceA(SC_HANDLE service, DWORD numArgs, LPCSTR* args);
// SERVICE_CONTROL_STOP and SERVICE_CONTROL_INTERROGATE; other controls give
// ERROR_INVALID_SERVICE_CONTROL. The status is filled whenever the service was found.
BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status);
BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status);
BOOL QueryServiceStatusEx(SC_HANDLE service, int infoLevel, LPBYTE buffer, DWORD bufSize, LPDWORD bytesNeeded);
// ERROR_INSUFFICIENT_BUFFER with the size needed in `bytesNeeded` when the
// buffer is null or too small.
BOOL QueryServiceConfigW(SC_HANDLE service, LPQUERY_SERVICE_CONFIGW config, DWORD bufSize, LPDWORD bytesNeeded);
BOOL QueryServiceConfigA(SC_HANDLE service, LPQUERY_SERVICE_CONFIGA config, DWORD bufSize, LPDWORD bytesNeeded);
BOOL ChangeServiceConfigW(SC_HANDLE service, DWORD serviceType, DWORD startType, DWORD errorControl,
                          LPCWSTR binaryPathName, LPCWSTR loadOrderGroup, LPDWORD tagId, LPCWSTR dependencies,
                          LPCWSTR serviceStartName, LPCWSTR password, LPCWSTR displayName);
BOOL DeleteService(SC_HANDLE service);

// ---- the service's own side ----
//
// A service process of this host is started by the system's service manager
// with NOTIFY_SOCKET in its environment, and tells it its states over that
// socket, one datagram per report:
//   start pending    "STATUS=Start pending" and, with a wait hint, "EXTEND_TIMEOUT_USEC=" the hint in microseconds
//   running          "READY=1" and "STATUS=Running"
//   stop pending     "STOPPING=1", "STATUS=Stop pending" and the "EXTEND_TIMEOUT_USEC=" of the hint
//   stopped          "STOPPING=1", "STATUS=Stopped" and "ERRNO=" the Win32 exit code in decimal
// (other states only "STATUS="), the lines joined by line feeds. The manager's
// stop request, SIGTERM, reaches the control handler as SERVICE_CONTROL_STOP on
// the dispatcher's thread once the service accepts stop.

using SERVICE_STATUS_HANDLE = struct SERVICE_STATUS_HANDLE__*;
using LPSERVICE_MAIN_FUNCTIONW = void(WINAPI*)(DWORD argc, LPWSTR* argv);
using LPHANDLER_FUNCTION_EX = DWORD(WINAPI*)(DWORD control, DWORD eventType, LPVOID eventData, LPVOID context);

struct SERVICE_TABLE_ENTRYW {
    LPWSTR lpServiceName;
    LPSERVICE_MAIN_FUNCTIONW lpServiceProc;
};
using LPSERVICE_TABLE_ENTRYW = SERVICE_TABLE_ENTRYW*;

// Runs the first service of the table (a service of its own process): its
// main on a new thread with the service's name as its only argument, while the
// calling thread delivers the controls. Returns TRUE when the service has
// reported SERVICE_STOPPED (or its main has ended without registering a
// control handler), after waiting a while for its main to end. Without
// NOTIFY_SOCKET, or when that socket cannot be used, it fails at once with
// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT; a dispatcher already running in
// the process gives ERROR_SERVICE_ALREADY_RUNNING, an empty table
// ERROR_INVALID_PARAMETER.
BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* serviceTable);

// Only inside the running service, under its name (without regard to case):
// another name gives ERROR_SERVICE_DOES_NOT_EXIST, no dispatcher
// ERROR_SERVICE_NOT_IN_EXE.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR serviceName, LPHANDLER_FUNCTION_EX handler, LPVOID context);

// Reports a state (ERROR_INVALID_DATA for a state outside 1 to 7,
// ERROR_INVALID_HANDLE for a handle that is not the service's); a report that
// the manager's socket does not take gives ERROR_FAILED_SERVICE_CONTROLLER_CONNECT.
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE statusHandle, LPSERVICE_STATUS serviceStatus);
