#pragma once
// The service host program: its entry, its modes and its two services.
//
//   KorvoViDuzavivededSvc                   the hypervisor integration service (port 6163)
//   KorvoViDuzavivededSvc -fsvss            the file-system VSS service (port 6210)
//   KorvoViDuzavivededSvc -debug            the command server from a console, until Ctrl+C
//   KorvoViDuzavivededSvc -installfct       installs or updates the change-tracking driver
//   KorvoViDuzavivededSvc -uninstallfct     removes it
//   KorvoViDuzavivededSvc -test             opens the log, writes the start-up report and ends
// with "-port <n>", "-log <path>" and "-verbose" besides. The service modes run
// under the system's service manager (units/*.service); started from a
// console they end with 1.
//
// Exit codes: 1 when the service control dispatcher cannot be started, the
// service's start fails, a driver mode fails, the debug mode's server cannot
// start or is stopped before it ran, or the start-up fails before the mode
// runs (a damaged setting, say); 0 in every other case.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include <windows.h>

#include <boost/shared_ptr.hpp>

#include "Basekit/synch/win_handle.h"
#include "KorvoViDuzavivededSvc/CertStorage/cert_storage.h"

namespace svchost {

enum EProcessMode : std::int32_t {
    ViDuzavivededService = 0,
    FileSystemVssService = 1,
    DebugMode = 2,
    InstallDriverMode = 3,
    UninstallDriverMode = 4,
    TestMode = 5,
};

constexpr char16_t kViDuzavivededServiceName[] = u"KorvoViDuzavivededSvc";
constexpr char16_t kFileSystemVssServiceName[] = u"KorvoFilesysVssSvc";

// The mode of an argument vector (the program first): each later argument
// compared exactly with the switches; the last one that matches wins.
EProcessMode ParseProcessMode(int argc, const char16_t* const* argv);

int ProgramMain(int argc, const char16_t* const* argv);

// ---- process-wide state of the service host ----

// The command server's port, chosen at start-up.
std::uint16_t& RpcPort();

// The running command server, held without its type: it stops when its last reference goes.
using QcpServerPtr = std::shared_ptr<void>;
struct SQcpServerHolder {
    QcpServerPtr server;
};
// Puts a server in (one atomic exchange) and releases the previous holder.
void StoreQcpServer(QcpServerPtr server);
// Takes the holder out (one atomic exchange); null when none is held.
SQcpServerHolder* TakeQcpServer();
// Frees a holder and with it, unless others hold it, the server.
void ReleaseQcpServer(SQcpServerHolder* holder);
// Whether a server is held.
bool HasQcpServer();

// The storage of the server certificate, taken from the certificate store,
// with the server certificate loaded.
std::shared_ptr<CWinStoreCertStorage> CreateServiceCertStorage();

// The start of a run (the service's or the debug mode's): proxy instances and
// the snapshot creator's exchanges are allowed again.
void OpenRun();
// The stop of a run, whatever it waits for: the bind stop is set, the calls
// that wait end (the proxy instances stop, the snapshot creator's exchanges
// end with their helpers), then the command server and its sessions are
// released and the latency collector stops.
void StopRun();

// Handler of console control events in the debug mode, registered from the
// start of ProgramMain: Ctrl+C and Ctrl+Break ask the debug mode's main thread
// to stop the run; the close event stops it and ends the process.
BOOL WINAPI ConsoleControlHandler(DWORD ctrlType);

// Set by a stop (a console control event, the service's stop control) and
// cleared when a run starts: a command server still waiting for its busy port
// gives up at once instead of after its retries.
const boost::shared_ptr<win::win_event_t>& BindStop();

// ---- the services ----

void WINAPI ViDuzavivededServiceMain(DWORD argc, LPWSTR* argv);
void WINAPI FileSystemVssServiceMain(DWORD argc, LPWSTR* argv);
// The common start of both services, on the service's thread.
void StartServiceBody();
DWORD WINAPI ServiceControlHandler(DWORD control, DWORD eventType, LPVOID eventData, LPVOID context);

// Whether the service's last start failed.
bool ServiceStartFailed();
// The status the service last reported (also before the manager took it).
SERVICE_STATUS LastServiceStatus();

// ---- seams ----

// Starts the command server on a port with a storage and returns once the port
// listens; StartQcpServer unless a test puts another in.
using QcpServerStarter = std::function<QcpServerPtr(std::uint16_t port, std::shared_ptr<CWinStoreCertStorage>)>;
QcpServerStarter& QcpServerStart();
// The pause between two searches of the server certificate; empty: Sleep.
std::function<void(std::uint32_t milliseconds)>& CertSearchPause();
// Called with each state that the start or the stop is about to report, before
// it is reported; empty: nothing.
std::function<void(DWORD state)>& BeforeStatusReport();

}  // namespace svchost
