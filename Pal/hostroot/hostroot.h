#pragma once
// The host root: the folder that holds everything the simulated host owns,
// and its layout, which is named here and nowhere else.
//
//   C/, D/ ...               drive folders that Windows paths map to
//   unc/<server>/<share>/    the shares of the simulated network
//   run/objects/             cross-process named objects (events, semaphores, mappings ...)
//   run/pipe/                named pipes
//   run/filter/<port>        the mini-filter communication ports (Unix sockets)
//   run/filter/.manager      the filter manager's own requests (DOS names of volumes)
//   registry/hklm.db         the registry store
//   services/scm.db          the service control manager's store
//   eventlog/                the event logs
//   security/accounts.txt    accounts, groups and rights (and accounts.lock)
//   security/shares.txt      the credentials that shares require
//   security/certstores/     certificate stores: LocalMachine/<store>/, CurrentUser/<store>/
//   security/ntlm_users.txt  accounts that NTLM logons are checked against (DOMAIN:user:password)
//   security/machinekeys/    private keys of the machine's key set (userkeys/: the user's)
//   hostsim/hostsim.sock     the simulated host's socket
//   vss/                     the simulated volume shadow copy service (state.xml, calls.log)
//   volumes.txt              the host's volume table (volumes.txt.lock: its writers' lock)
//   debugger-output.log      what the programs wrote for a debugger
//
// Every path takes the host root it lies under: HostRoot() unless a caller
// (a tool, a test, HostSim's own process) names another. Nothing is created
// here; the users of a folder create it on demand.
#include <string>

namespace pal {

// KORVO_HOST_ROOT when set, else the build tree's default.
std::string HostRoot();

namespace hostroot {

// The folder of drive `letter` ('A' to 'Z').
std::string Drive(char letter, const std::string& root = HostRoot());
std::string Shares(const std::string& root = HostRoot());
// The parent of NamedObjects and Pipes.
std::string Runtime(const std::string& root = HostRoot());
std::string NamedObjects(const std::string& root = HostRoot());
std::string Pipes(const std::string& root = HostRoot());
// The socket of a filter communication port, by the port's name without its
// leading backslash ("KorvoFctPort").
std::string FilterPort(const std::string& name, const std::string& root = HostRoot());
std::string FilterManager(const std::string& root = HostRoot());
std::string RegistryStore(const std::string& root = HostRoot());
std::string ServicesStore(const std::string& root = HostRoot());
std::string EventLogs(const std::string& root = HostRoot());
// The parent of Accounts, AccountsLock and ShareCredentials.
std::string Security(const std::string& root = HostRoot());
std::string Accounts(const std::string& root = HostRoot());
std::string AccountsLock(const std::string& root = HostRoot());
std::string ShareCredentials(const std::string& root = HostRoot());
std::string CertStores(const std::string& root = HostRoot());
std::string NtlmUsers(const std::string& root = HostRoot());
std::string MachineKeys(const std::string& root = HostRoot());
std::string UserKeys(const std::string& root = HostRoot());
std::string HostSimSocket(const std::string& root = HostRoot());
std::string DebugOutput(const std::string& root = HostRoot());
// The folder of the simulated volume shadow copy service.
std::string Vss(const std::string& root = HostRoot());
// The host's volume table (Pal/volumetable).
std::string VolumeTable(const std::string& root = HostRoot());

}  // namespace hostroot
}  // namespace pal
