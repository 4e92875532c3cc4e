#include "Pal/hostroot/hostroot.h"

#include <cstdlib>

namespace pal {

std::string HostRoot() {
    if (const char* env = std::getenv("KORVO_HOST_ROOT"); env && *env) return env;
    return KORVO_DEFAULT_HOST_ROOT;
}

namespace hostroot {

std::string Drive(char letter, const std::string& root) { return root + "/" + letter; }
std::string Shares(const std::string& root) { return root + "/unc"; }
std::string Runtime(const std::string& root) { return root + "/run"; }
std::string NamedObjects(const std::string& root) { return Runtime(root) + "/objects"; }
std::string Pipes(const std::string& root) { return Runtime(root) + "/pipe"; }
std::string FilterPort(const std::string& name, const std::string& root) { return Runtime(root) + "/filter/" + name; }
std::string FilterManager(const std::string& root) { return Runtime(root) + "/filter/.manager"; }
std::string RegistryStore(const std::string& root) { return root + "/registry/hklm.db"; }
std::string ServicesStore(const std::string& root) { return root + "/services/scm.db"; }
std::string EventLogs(const std::string& root) { return root + "/eventlog"; }
std::string Security(const std::string& root) { return root + "/security"; }
std::string Accounts(const std::string& root) { return Security(root) + "/accounts.txt"; }
std::string AccountsLock(const std::string& root) { return Security(root) + "/accounts.lock"; }
std::string ShareCredentials(const std::string& root) { return Security(root) + "/shares.txt"; }
std::string CertStores(const std::string& root) { return Security(root) + "/certstores"; }
std::string NtlmUsers(const std::string& root) { return Security(root) + "/ntlm_users.txt"; }
std::string MachineKeys(const std::string& root) { return Security(root) + "/machinekeys"; }
std::string UserKeys(const std::string& root) { return Security(root) + "/userkeys"; }
std::string HostSimSocket(const std::string& root) { return root + "/hostsim/hostsim.sock"; }
std::string DebugOutput(const std::string& root) { return root + "/debugger-output.log"; }
std::string Vss(const std::string& root) { return root + "/vss"; }
std::string VolumeTable(const std::string& root) { return root + "/volumes.txt"; }

}  // namespace hostroot
}  // namespace pal
